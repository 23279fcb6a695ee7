/*
 * Wraps POSIX file calls so that a descriptor has one owner and a failed open, write, sync or read
 * becomes a Result with the errno text. A durable replacement chains them: create a new file,
 * write all the bytes, sync the file, rename it, then sync the directory. The functions that take
 * a handle only borrow it and leave it open.
 */
#include "parts/assets/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::parts::assets {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    // Without this check a self-move would close the very descriptor that is to be kept.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void FileHandle::close() {
    // The member becomes -1 before the system call runs, so a second close() or the destructor
    // finds nothing to do.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string error_text(int err) { return std::generic_category().message(err); }

Result<FileHandle> create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error_text(errno));
    return FileHandle(fd);
}

Result<void> write_all(const FileHandle& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        // The kernel may accept only part of the buffer: after 4096 of 10000 bytes the next round
        // offers the remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_file(const FileHandle& file) {
    if (::fsync(file.fd()) != 0) return fail(error_text(errno));
    return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error_text(errno));
    // The handle closes the directory whether or not the sync succeeds.
    FileHandle handle(fd);
    return sync_file(handle);
}

Result<std::size_t> read_at(const FileHandle& file, char* out, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(file.fd(), out, size, static_cast<off_t>(offset));
        // A signal arrived before any byte was read; the same offset can simply be tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error_text(errno));
        return static_cast<std::size_t>(n);
    }
}

bool is_plain_extension(std::string_view ext) {
    if (ext.empty() || ext.size() > 10) return false;
    for (const char c : ext) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) return false;
    }
    return true;
}

}  // namespace velmora::parts::assets
