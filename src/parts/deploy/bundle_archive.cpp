#include "parts/deploy/bundle_archive.hpp"

#include "common/log.hpp"
#include "parts/deploy/bundle_zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace velmora::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"velmora::parts::deploy::bundle"};

std::error_code os_error(int err) { return {err, std::system_category()}; }

Unexpected<Error> failure(std::string text) {
    kLog.error("{}", text);
    return fail(std::move(text));
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool ends_as_directory(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::string limit_text(std::uint64_t max) {
    return fmt::format("the bundle's unpacked content exceeds the limit of {} bytes", max);
}

// A name's directory components and its last component: "a/./b/c" gives
// {"a", "b"} and "c". Empty and "." components are dropped from the
// directories, ".." is kept (the name was checked not to climb out).
struct SplitName {
    std::vector<std::string_view> directories;
    std::string_view last;
};

SplitName split(std::string_view name) {
    SplitName out;
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/')) {
        const std::string_view part = name.substr(0, slash);
        if (!part.empty() && part != ".") out.directories.push_back(part);
        name.remove_prefix(slash + 1);
    }
    out.last = name;
    return out;
}

// Where a walk stopped: the component, its error, and whether creating it
// (rather than opening an existing one) failed.
struct WalkError {
    std::size_t index = 0;
    std::error_code ec;
    bool creating = false;
};

// Opens the directory that `parts` name beneath `root`, one component at a
// time, creating missing ones with mode 0777 (before the umask). No link is
// ever followed: a link, or a file, where a directory is needed is an error.
Result<UniqueFd, WalkError> walk_beneath(int root, const std::vector<std::string_view>& parts) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return unexpected(WalkError{0, os_error(errno), false});
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part(parts[i]);
        if (part == "..") {
            // The real parent of a directory reached without links: the one
            // the walk came from. Never above the root (the name was checked).
            if (depth == 0) return unexpected(WalkError{i, os_error(EXDEV), false});
            --depth;
        } else {
            ++depth;
        }
        int fd = ::openat(current.get(), part.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT && part != "..") {
            if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return unexpected(WalkError{i, os_error(errno), true});
            fd = ::openat(current.get(), part.c_str(), kFlags);
        }
        if (fd < 0) return unexpected(WalkError{i, os_error(errno), false});
        current = UniqueFd(fd);
    }
    return current;
}

// Removes everything inside `dir` (links themselves, never their targets).
void empty_directory(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removal;
        fs::remove_all(it->path(), removal);
    }
}

struct Extraction {
    int root;
    const fs::path& dir;
    std::string_view program_id;
    std::uint64_t max_total;
    std::uint64_t total = 0;

    Result<void> directory_entry(const std::string& accepted) {
        const fs::path target = dir / accepted;
        kLog.info("Creating directory: '{}' for program {}", target.string(), program_id);
        const SplitName parts = split(accepted);
        std::vector<std::string_view> all = parts.directories;
        if (!parts.last.empty() && parts.last != ".") all.push_back(parts.last);
        if (auto made = walk_beneath(root, all); !made)
            return failure(
                fmt::format("Failed to create directory '{}': {}", target.string(), os_error_text(made.error().ec)));
        return {};
    }

    Result<void> file_entry(zip::EntryReader& reader, const std::string& accepted) {
        const fs::path target = dir / accepted;
        const SplitName parts = split(accepted);
        auto parent = walk_beneath(root, parts.directories);
        if (!parent) {
            const WalkError& e = parent.error();
            // A missing parent is created; one that exists but is no plain
            // directory (a file, a link) fails the file's creation.
            if (!e.creating && e.index + 1 == parts.directories.size())
                return failure(fmt::format("Failed to create file '{}': {}", target.string(), os_error_text(e.ec)));
            return failure(fmt::format("Failed to create parent directory '{}': {}", target.parent_path().string(),
                                       os_error_text(e.ec)));
        }
        kLog.info("Extracting file: '{}' for program {}", target.string(), program_id);
        const std::string last(parts.last);
        if (last.empty() || last == "." || last == "..")
            return failure(
                fmt::format("Failed to create file '{}': {}", target.string(), os_error_text(os_error(EISDIR))));
        UniqueFd out(
            ::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0)
            return failure(
                fmt::format("Failed to create file '{}': {}", target.string(), os_error_text(os_error(errno))));
        const auto copy_failed = [&](const std::string& why) {
            return failure(fmt::format("Failed to copy content to file '{}': {}", target.string(), why));
        };
        for (;;) {
            auto piece = reader.read();
            if (!piece) return copy_failed(piece.error().message);
            if (piece->empty()) return {};
            total += piece->size();
            if (total > max_total) return copy_failed(limit_text(max_total));
            if (auto ec = write_all(out.get(), *piece)) return copy_failed(os_error_text(ec));
        }
    }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd, std::error_code> open_spool_file(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return unexpected(os_error(errno));
    // No O_TMPFILE here. A leading "." keeps the name apart from program ids.
    std::string name = (dir / ".bundle-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return unexpected(os_error(errno));
    UniqueFd file(fd);
    if (::unlink(name.c_str()) != 0) return unexpected(os_error(errno));
    return file;
}

// The display form of an operating-system error, as the build logs have
// always shown it: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
    std::size_t depth = 0;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const std::size_t slash = std::min(name.find('/', pos), name.size());
        const std::string_view part = name.substr(pos, slash - pos);
        if (part == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = slash + 1;
    }
    return std::string(name);
}

Result<void> extract_zip(int archive_fd, const fs::path& dir, std::string_view program_id,
                         std::uint64_t max_extracted_bytes) {
    const auto open_failed = [&](const std::string& why) {
        return failure(fmt::format("Failed to open ZIP archive for program {}: {}", program_id, why));
    };
    auto directory = zip::read_directory(archive_fd);
    if (!directory) return open_failed(directory.error().message);
    // One pass over the central directory first: a damaged one fails here,
    // and so does an archive whose files declare more content than the limit
    // (a zip bomb), before anything is written.
    std::uint64_t declared = 0;
    for (zip::DirectoryCursor cursor(archive_fd, *directory);;) {
        auto entry = cursor.next();
        if (!entry) return open_failed(entry.error().message);
        if (!*entry) break;
        if (ends_as_directory((*entry)->name) || !enclosed_name((*entry)->name)) continue;
        const std::uint64_t size = (*entry)->size;
        declared = size > std::numeric_limits<std::uint64_t>::max() - declared
                       ? std::numeric_limits<std::uint64_t>::max()
                       : declared + size;
    }
    if (declared > max_extracted_bytes)
        return open_failed(
            fmt::format("its entries declare {} bytes of content; {}", declared, limit_text(max_extracted_bytes)));

    UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        return failure(
            fmt::format("Failed to recreate directory '{}': {}", dir.string(), os_error_text(os_error(errno))));

    kLog.info("Starting file extraction to '{}' for program {}", dir.string(), program_id);
    Extraction run{root.get(), dir, program_id, max_extracted_bytes};
    // Whatever stops the extraction, the files written so far go: a partial
    // bundle must not keep a full disk full until the next deployment.
    struct EmptyOnFailure {
        const fs::path& dir;
        bool done = false;
        ~EmptyOnFailure() {
            if (!done) empty_directory(dir);
        }
    } cleanup{dir};
    zip::DirectoryCursor cursor(archive_fd, *directory);
    for (std::size_t index = 0;; ++index) {
        auto next = cursor.next();
        if (next && !*next) break;
        auto reader = next ? zip::EntryReader::open(archive_fd, *directory, **next)
                           : Result<zip::EntryReader>(unexpected(std::move(next).error()));
        if (!reader)
            return failure(fmt::format("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                                       reader.error().message));
        const zip::CentralEntry& entry = **next;
        const auto accepted = enclosed_name(entry.name);
        if (!accepted) {
            kLog.info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", entry.name,
                      program_id);
            continue;
        }
        auto written =
            ends_as_directory(entry.name) ? run.directory_entry(*accepted) : run.file_entry(*reader, *accepted);
        if (!written) return written;
    }
    cleanup.done = true;
    kLog.info("File extraction complete for program {}", program_id);
    return {};
}

}  // namespace velmora::parts::deploy::bundle
