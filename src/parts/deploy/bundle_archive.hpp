#pragma once
// Unpacking a program bundle: a zip archive read from a file descriptor,
// written into the program's directory. Apart from the download so that it
// can be fuzzed alone.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora::parts::deploy::bundle {

// An open file descriptor, closed with its owner.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A file to hold a download while it is unpacked, in `dir` and without a
// name: O_TMPFILE where the file system has it, else a file that is unlinked
// at once. Returns the operating-system error when neither can be made.
Result<UniqueFd, std::error_code> open_spool_file(const std::filesystem::path& dir);

// Unpacks the zip archive open at `archive_fd` into the existing directory
// `dir` (steps from opening the archive on), entry by entry in the order of
// the central directory and under its names.
// - Entry names that are absolute or climb out of `dir` are skipped; every
//   entry is written as a directory or a regular file.
// - Paths are resolved beneath `dir` one component at a time without
//   following any link, so a link already in `dir` is never followed.
// - An archive whose entries declare more content than `max_extracted_bytes`
//   is refused before anything is written; the running count of what is
//   written guards the same limit, and an entry may not grow past its
//   declared size. After such a limit failure `dir` is emptied.
// Logs as the download does.
Result<void> extract_zip(int archive_fd, const std::filesystem::path& dir, std::string_view program_id,
                         std::uint64_t max_extracted_bytes);

// The entry name to write when it stays inside the directory: none when it
// holds a NUL character, is absolute or has a drive prefix, or when a ".."
// component climbs above the top.
std::optional<std::string> enclosed_name(std::string_view name);

// The display form of an operating-system error, as the build logs show it:
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora::parts::deploy::bundle
