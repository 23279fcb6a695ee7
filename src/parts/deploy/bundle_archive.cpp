#include "parts/deploy/bundle_archive.hpp"

#include "common/log.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

namespace velmora::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"velmora::parts::deploy::bundle"};

std::error_code last_os_error() { return {errno, std::system_category()}; }

Unexpected<Error> failure(std::string text) {
    kLog.error("{}", text);
    return fail(std::move(text));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::error_code write_all(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_error(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown archive error";
}

// One piece of an entry's content as libarchive hands it out; the data stays
// valid until the next read from the archive.
struct Block {
    int rc = ARCHIVE_OK;
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
};

Block read_block(archive* a) {
    Block b;
    b.rc = archive_read_data_block(a, &b.data, &b.size, &b.offset);
    return b;
}

// Writes an entry's content into `fd`, starting with the block already read,
// and counts it against the extraction limit.
Result<void> copy_content(archive* a, Block block, int fd, std::uint64_t& total, std::uint64_t max_total) {
    for (;;) {
        if (block.rc == ARCHIVE_EOF) return {};
        if (block.rc != ARCHIVE_OK) return fail(archive_error(a));  // a CRC or size mismatch warns
        total += block.size;
        if (total > max_total)
            return fail(fmt::format("the bundle's unpacked content exceeds the limit of {} bytes", max_total));
        if (block.offset < 0) return fail("invalid entry offset");
        if (auto ec = write_all(fd, static_cast<const char*>(block.data), block.size, static_cast<off_t>(block.offset)))
            return fail(os_error_text(ec));
        block = read_block(a);
    }
}

// The entry count of the end-of-central-directory record that closes
// `bytes`, if there is one (it is followed only by its own comment).
std::optional<std::uint16_t> end_record_entries(std::string_view bytes) {
    constexpr std::size_t kRecord = 22;
    if (bytes.size() < kRecord) return std::nullopt;
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    const std::size_t last = bytes.size() - kRecord;
    const std::size_t first = last > 0xffff ? last - 0xffff : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (bytes.substr(at, 4) == std::string_view("PK\x05\x06", 4) && at + kRecord + u16(at + 20) == bytes.size())
            return u16(at + 10);
    }
    return std::nullopt;
}

bool ends_as_directory(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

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

Result<void> extract_zip(std::string_view bytes, const fs::path& dir, std::string_view program_id,
                         std::uint64_t max_extracted_bytes) {
    ArchivePtr reader(archive_read_new());
    if (!reader) return failure(fmt::format("Failed to open ZIP archive for program {}: out of memory", program_id));
    archive* a = reader.get();
    // The seekable reader works from the central directory, as a zip reader
    // should: an archive without one (a truncated download) fails to open
    // instead of yielding the entries before the cut.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        // That reader does not take an archive without entries, which is valid.
        if (end_record_entries(bytes) != std::optional<std::uint16_t>(0))
            return failure(fmt::format("Failed to open ZIP archive for program {}: {}", program_id, archive_error(a)));
        kLog.info("Starting file extraction to '{}' for program {}", dir.string(), program_id);
        kLog.info("File extraction complete for program {}", program_id);
        return {};
    }

    kLog.info("Starting file extraction to '{}' for program {}", dir.string(), program_id);
    std::uint64_t total = 0;
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Reading the first block opens the entry's data: an encrypted entry or
        // an unsupported compression method fails here, before any file exists.
        Block first;
        if (rc >= ARCHIVE_WARN) first = read_block(a);
        if (rc < ARCHIVE_WARN || first.rc < ARCHIVE_WARN)
            return failure(fmt::format("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                                       archive_error(a)));

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto accepted = raw_name != nullptr ? enclosed_name(name) : std::nullopt;
        if (!accepted) {
            kLog.info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
            continue;
        }
        const fs::path target = dir / *accepted;

        if (ends_as_directory(name)) {
            kLog.info("Creating directory: '{}' for program {}", target.string(), program_id);
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec) return failure(fmt::format("Failed to create directory '{}': {}", target.string(), os_error_text(ec)));
            continue;
        }

        const fs::path parent = target.parent_path();
        std::error_code ec;
        const fs::file_status parent_status = fs::status(parent, ec);
        if (ec || parent_status.type() == fs::file_type::not_found) {
            fs::create_directories(parent, ec);
            if (ec)
                return failure(
                    fmt::format("Failed to create parent directory '{}': {}", parent.string(), os_error_text(ec)));
        }
        kLog.info("Extracting file: '{}' for program {}", target.string(), program_id);
        // Nothing in the fresh directory is a link (none is ever created), and
        // O_NOFOLLOW keeps it so.
        FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0)
            return failure(fmt::format("Failed to create file '{}': {}", target.string(), os_error_text(last_os_error())));

        Result<void> copied;
        const char* link_target = archive_entry_symlink(entry);
        if (archive_entry_filetype(entry) == AE_IFLNK && link_target != nullptr && first.rc == ARCHIVE_EOF) {
            // A link entry's content is its target, which the reader keeps
            // apart; it is written as the file's content like any other.
            const std::string_view content(link_target);
            total += content.size();
            if (total > max_extracted_bytes)
                copied = fail(fmt::format("the bundle's unpacked content exceeds the limit of {} bytes",
                                          max_extracted_bytes));
            else if (auto wec = write_all(fd.get(), content.data(), content.size(), 0))
                copied = fail(os_error_text(wec));
        } else {
            copied = copy_content(a, first, fd.get(), total, max_extracted_bytes);
        }
        if (!copied)
            return failure(fmt::format("Failed to copy content to file '{}': {}", target.string(), copied.error().message));
    }
    kLog.info("File extraction complete for program {}", program_id);
    return {};
}

}  // namespace velmora::parts::deploy::bundle
