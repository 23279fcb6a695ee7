/*
 * Writes bytes to a descriptor in full and, on top of that, replaces a file in one step. The
 * replacement is filled, synced and closed under a temporary name before the rename, so the
 * target's name never leads to partial contents.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::common {
namespace {

Unexpected<Error> errno_failure(std::string_view what) { return fail(std::string(what) + ": " + std::strerror(errno)); }

// Fills, syncs and closes the new file.
Result<void> fill_and_close(int fd, std::string_view bytes) {
    Result<void> r = write_all(fd, bytes);
    if (r && ::fchmod(fd, 0600) != 0) r = errno_failure("fchmod");
    if (r && ::fsync(fd) != 0) r = errno_failure("fsync");
    // Closes even after a failure, so the descriptor is not leaked; an earlier error takes
    // precedence.
    if (::close(fd) != 0 && r) r = errno_failure("close");
    return r;
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_failure("write");
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> replace_file_privately(const std::filesystem::path& target, std::string_view bytes) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // mkostemp creates the file with mode 0600.
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno_failure("creating a temporary file in " + dir.string());
    auto r = fill_and_close(fd, bytes);
    if (r && ::rename(temp.c_str(), target.c_str()) != 0) r = errno_failure("rename");
    if (!r) {
        ::unlink(temp.c_str());
        return r;
    }
    // The rename has already taken effect, so failures from here on are not reported.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace velmora::common
