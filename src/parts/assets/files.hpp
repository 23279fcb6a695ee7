#pragma once
// The blocking file steps of the asset store, each with the error text of the
// operating system. Callers run them on the blocking pool.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace velmora::parts::assets {

// An open file descriptor, closed with its owner.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The text of an operating-system error number.
std::string error_text(int err);

// Creates `path` as a new file for writing. It must not exist: a file or link
// planted under the name is never written through.
Result<FileHandle> create_new_file(const std::filesystem::path& path);

// Writes all of `bytes`; a write that accepts no byte is a failure.
Result<void> write_all(const FileHandle& file, std::string_view bytes);

// Flushes the file's data and metadata to the storage device.
Result<void> sync_file(const FileHandle& file);

// Flushes a directory, so that a rename in it survives a power cut.
Result<void> sync_dir(const std::filesystem::path& dir);

// Reads up to `size` bytes at `offset` into `out`; the count read (0 at the end).
Result<std::size_t> read_at(const FileHandle& file, char* out, std::size_t size, std::uint64_t offset);

// Whether a manifest's extension may name a file that the store deletes:
// 1 to 10 ASCII letters or digits, so that it can never climb out of the
// directory or name another kind of file.
bool is_plain_extension(std::string_view ext);

}  // namespace velmora::parts::assets
