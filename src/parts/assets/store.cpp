/*
 * Keeps the header logo on disk as an image file plus a record in the manifest, and changes or
 * reads the two as a pair. A change takes the write lock, marks itself in a counter, and then
 * moves files by rename so that a reader meets either the old or the new file, whole. A download
 * first tries without the lock and compares the counter before and after; if a change ran, it
 * repeats under the lock. File work runs through run_blocking, with paths and data copied or moved
 * into the lambdas.
 */
#include "parts/assets/store.hpp"

#include "parts/assets/debug_text.hpp"

#include "common/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::parts::assets {

std::atomic<std::uint64_t> UPLOAD_SEQ{0};

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::run_blocking;

constexpr log::Target kLog{"velmora::parts::assets"};

std::string shown(const fs::path& p) { return debug_quoted(p.string()); }

// The image kinds that a download serves.
bool is_served_extension(std::string_view ext) { return ext == "png" || ext == "jpg" || ext == "webp"; }

// A file that cannot be opened or read gives none, whereas an empty file gives an empty text.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// Deletes a stored asset file of the manifest's extension `ext`.
Result<void> delete_asset(std::string_view name, std::string_view ext) {
    // This is wider than the set of served types: a recorded "gif" cannot be served, yet its file
    // can still be deleted. A value such as "a/b" is refused before any path is built from it.
    if (!is_plain_extension(ext)) return fail("the extension is not 1 to 10 ASCII letters or digits");
    if (::unlink(asset_path(name, ext).c_str()) != 0) return fail(error_text(errno));
    return {};
}

// A failed flush is only logged, because the rename before it has already taken effect and cannot
// be reported as not done.
void sync_dir_or_warn(const fs::path& dir) {
    if (auto synced = sync_dir(dir); !synced) {
        kLog.warn("Could not flush directory {}: {}", shown(dir), synced.error().message);
    }
}

Result<void, UploadError> atomic_write_blocking(const fs::path& path, std::string_view bytes) {
    auto tmp = path;
    // assets.json is written through assets.tmp in the same directory, so the rename stays within
    // one file system. The name is fixed, so writers of the same path must not overlap; the
    // store's own calls hold the write lock.
    tmp.replace_extension("tmp");
    // A file left by a failed write (or planted) is removed first, so that the
    // new one is created afresh and never written through a link.
    ::unlink(tmp.c_str());
    auto file = create_new_file(tmp);
    if (!file) return unexpected(UploadError::io(fmt::format("create {}: {}", shown(tmp), file.error().message)));
    if (auto w = write_all(*file, bytes); !w)
        return unexpected(UploadError::io(fmt::format("write {}: {}", shown(tmp), w.error().message)));
    // The data must reach the device before the rename; otherwise a power cut could leave the
    // final name on a file with missing content.
    if (auto s = sync_file(*file); !s)
        return unexpected(UploadError::io(fmt::format("fsync {}: {}", shown(tmp), s.error().message)));
    file->close();
    std::error_code ec;
    // Rename replaces an existing target in one step, so a reader that opens the path gets the old
    // or the new content and never a mixture.
    fs::rename(tmp, path, ec);
    if (ec) return unexpected(UploadError::io(fmt::format("rename {}: {}", shown(tmp), ec.message())));
    // A bare file name has an empty parent path, which cannot be opened, so the current directory
    // stands in for it.
    sync_dir_or_warn(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    return {};
}

// Counts the changes of the store, odd while one is under way. Each change
// replaces the image and the manifest one after the other, so a download that
// saw the count move while it read the manifest and opened the file may hold
// an image and a record that do not belong together.
std::atomic<std::uint64_t> changes{0};

// Marks a change of the store from its start to its end.
class Changing {
public:
    // Must be created with the write lock held: two overlapping changes would add up to an even
    // count and look like rest. From 4, a change makes it 5 and its end makes it 6.
    Changing() { changes.fetch_add(1); }
    ~Changing() { changes.fetch_add(1); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
};

// The logo opened for a download, or why it is refused: logged only once the
// caller knows that the record and the file it read belong together.
struct Opened {
    std::optional<StoredImage> image;
    // Empty when there is nothing to report, so callers test it before the call.
    std::function<void()> log_refusal;
};

// Runs on the blocking pool and returns each refusal as a log action instead of logging at once,
// since the caller may still discard the result and read again.
Opened open_logo_blocking(AssetEntry entry) {
    const auto path = asset_path(kHeaderLogo, entry.ext);
    auto unreadable = [&](std::string why) {
        // The inner lambda copies the path and the reason, because it runs after this function's
        // locals are gone.
        return Opened{std::nullopt, [path, why] {
                          kLog.warn("Manifest lists a header logo but {} is unreadable: {}", shown(path), why);
                      }};
    };
    // Never through a link, and never waiting for a writer (a FIFO): only a
    // regular file of the directory is served.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return unreadable(error_text(errno));
    // From here on each return path closes the descriptor, except the last, which hands it to the
    // caller.
    FileHandle file(fd);
    struct stat st {};
    // Asks the open descriptor and not the path, so type and size belong to the file that will be
    // read even if the name is replaced meanwhile.
    if (::fstat(file.fd(), &st) != 0) return unreadable(error_text(errno));
    if (S_ISDIR(st.st_mode)) return unreadable(error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly 10485760 bytes still passes.
    if (size > kMaxImageBytes) {
        return Opened{std::nullopt, [path, size] {
                          kLog.error("Stored header logo {} is {} bytes, over the {} byte cap; refusing to serve it.",
                                     shown(path), size, kMaxImageBytes);
                      }};
    }
    return Opened{StoredImage{std::move(file), size, std::move(entry)}, {}};
}

// The manifest's record of the logo and its file, opened.
asio::awaitable<Opened> open_recorded_logo() {
    auto manifest = co_await read_manifest();
    const auto it = manifest.find(std::string(kHeaderLogo));
    // No logo recorded is a normal state, so the result carries neither an image nor a log action.
    if (it == manifest.end()) co_return Opened{};
    // The extension comes from the manifest and becomes part of a path, so it has to be one of the
    // three known ones before the file is opened.
    if (!is_served_extension(it->second.ext)) {
        co_return Opened{std::nullopt, [ext = it->second.ext] {
                             kLog.error("assets.json names an unsupported extension {}; refusing to serve it.",
                                        debug_quoted(ext));
                         }};
    }
    auto open = [entry = it->second]() mutable { return open_logo_blocking(std::move(entry)); };
    co_return co_await run_blocking(std::move(open));
}

}  // namespace

fs::path assets_dir() {
    const char* v = std::getenv("QUORVAN_ASSETS_DIR");
    // A variable that is set but empty counts as unset, as the null test alone would yield an
    // empty path.
    if (v != nullptr && *v != '\0') return fs::path(v);
    return fs::path(kDefaultAssetsDir);
}

fs::path asset_path(std::string_view name, std::string_view ext) {
    return assets_dir() / fmt::format("{}.{}", name, ext);
}

fs::path manifest_path() { return assets_dir() / "assets.json"; }

fs::path temp_upload_path() {
    // Relaxed order is enough: only the uniqueness of the number matters, and it orders no other
    // data. Process 812 gets .upload.812.0 first, then .upload.812.1.
    const auto seq = UPLOAD_SEQ.fetch_add(1, std::memory_order_relaxed);
    return assets_dir() / fmt::format(".upload.{}.{}", ::getpid(), seq);
}

common::AsyncMutex& WRITE_LOCK() {
    // Constructed at the first call, once even when several threads arrive together.
    static common::AsyncMutex lock;
    return lock;
}

TempPath::~TempPath() {
    // A moved-from or disarmed object holds no path, so only the last armed owner deletes the
    // file. A failed unlink is ignored.
    if (path_) ::unlink(path_->c_str());
}

const fs::path& TempPath::path() const {
    if (!path_) throw std::logic_error("temp path used after disarm");
    return *path_;
}

fs::path TempPath::disarm() {
    if (!path_) throw std::logic_error("temp path used after disarm");
    // The member is emptied as the path is handed out, which turns the destructor into a no-op.
    return *std::exchange(path_, std::nullopt);
}

asio::awaitable<Manifest> read_manifest() {
    auto read = [path = manifest_path()] { return read_whole(path); };
    auto text = co_await run_blocking(std::move(read));
    // A missing file is the ordinary state before the first upload, so nothing is logged for it.
    if (!text) co_return Manifest{};
    auto parsed = parse_manifest(*text);
    if (!parsed) {
        kLog.warn("assets.json is unreadable ({}); treating as empty.", parsed.error().message);
        co_return Manifest{};
    }
    co_return std::move(*parsed);
}

asio::awaitable<Result<void, UploadError>> atomic_write(fs::path path, std::string bytes) {
    auto write = [path = std::move(path), bytes = std::move(bytes)] { return atomic_write_blocking(path, bytes); };
    co_return co_await run_blocking(std::move(write));
}

// Takes over the temporary file: until it has been renamed, an error return drops temp and thereby
// deletes the upload. The image is moved first, the manifest follows, and a superseded file goes
// last.
asio::awaitable<Result<AssetEntry, UploadError>> store_header_logo(TempPath temp, AssetEntry entry) {
    auto lock = co_await WRITE_LOCK().lock();
    // Declared after the lock and so destroyed before it: the count is even again by the time
    // another change can begin.
    const Changing changing;
    // Read under the lock, so no other change can slip between this read and the manifest written
    // below.
    auto old = co_await read_manifest();

    const auto target = asset_path(kHeaderLogo, entry.ext);
    auto rename = [from = temp.path(), to = target]() -> Result<void> {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) return fail(ec.message());
        sync_dir_or_warn(to.parent_path());
        return {};
    };
    auto renamed = co_await run_blocking(std::move(rename));
    if (!renamed) {
        co_return unexpected(
            UploadError::io(fmt::format("rename {}: {}", shown(temp.path()), renamed.error().message)));
    }
    // The file now bears its final name. The path is given up only here because the error text
    // above still needs it.
    temp.disarm();

    Manifest updated = old;
    updated.insert_or_assign(std::string(kHeaderLogo), entry);
    auto written = co_await atomic_write(manifest_path(), serialize_manifest(updated));
    if (!written) co_return unexpected(std::move(written).error());

    const auto previous = old.find(std::string(kHeaderLogo));
    // With the same extension the rename has already replaced the old file, and deleting that name
    // would remove the new logo. When a jpg replaces a png, header-logo.png is left over and is
    // removed here, after the manifest has stopped naming it.
    if (previous != old.end() && previous->second.ext != entry.ext) {
        const auto old_ext = previous->second.ext;
        auto remove = [old_ext] { return delete_asset(kHeaderLogo, old_ext); };
        auto deleted = co_await run_blocking(std::move(remove));
        // The new logo is stored and recorded by now, so a leftover file is worth a warning but
        // does not fail the upload.
        if (!deleted) {
            kLog.warn("Could not remove superseded asset {}: {}", shown(asset_path(kHeaderLogo, old_ext)),
                      deleted.error().message);
        }
    }
    kLog.info("Stored header logo: {} bytes, {}, sha256={}", entry.bytes, entry.mime, entry.sha256);
    co_return entry;
}

asio::awaitable<std::optional<StoredImage>> load_header_logo() {
    // Without the lock while no change runs; when one ran meanwhile, the
    // record and the file are taken again under the lock, as one pair.
    const auto before = changes.load();
    // An odd count means that a change is under way, so an attempt without the lock could not be
    // trusted and is skipped.
    if (before % 2 == 0) {
        auto opened = co_await open_recorded_logo();
        // An unchanged count proves that no change began or ended during the read. If it went from
        // 4 to 5 or 6, the image and its pending log action are dropped and the work is done again
        // below.
        if (changes.load() == before) {
            if (opened.log_refusal) opened.log_refusal();
            co_return std::move(opened.image);
        }
    }
    // While this is held no change can run, so one pass is enough and the counter need not be
    // checked.
    auto lock = co_await WRITE_LOCK().lock();
    auto opened = co_await open_recorded_logo();
    if (opened.log_refusal) opened.log_refusal();
    co_return std::move(opened.image);
}

asio::awaitable<std::optional<AssetEntry>> recorded_header_logo() {
    // Reads the file itself because read_manifest() would log a warning on bad content. It needs
    // no lock, since the manifest is replaced whole by a rename. Whether the image file exists is
    // not checked.
    auto read = [path = manifest_path()] { return read_whole(path); };
    auto text = co_await run_blocking(std::move(read));
    if (!text) co_return std::nullopt;
    auto manifest = parse_manifest(*text);
    if (!manifest) co_return std::nullopt;
    const auto it = manifest->find(std::string(kHeaderLogo));
    if (it == manifest->end() || !is_served_extension(it->second.ext)) co_return std::nullopt;
    co_return it->second;
}

// Clears the record first and deletes the file second, so that the manifest does not name a file
// that is already gone.
asio::awaitable<Result<bool, UploadError>> remove_header_logo() {
    auto lock = co_await WRITE_LOCK().lock();
    const Changing changing;
    auto manifest = co_await read_manifest();
    const auto it = manifest.find(std::string(kHeaderLogo));
    if (it == manifest.end()) co_return false;
    // A copy, because erase() invalidates the iterator while the extension is still needed for the
    // deletion.
    const auto removed = it->second;
    manifest.erase(it);
    auto written = co_await atomic_write(manifest_path(), serialize_manifest(manifest));
    if (!written) co_return unexpected(std::move(written).error());
    auto remove = [ext = removed.ext] { return delete_asset(kHeaderLogo, ext); };
    auto deleted = co_await run_blocking(std::move(remove));
    // The logo already counts as removed, since downloads go by the manifest; the result stays
    // true although the file remains.
    if (!deleted) {
        kLog.warn("Cleared the header logo but could not unlink {}: {}", shown(asset_path(kHeaderLogo, removed.ext)),
                  deleted.error().message);
    }
    kLog.info("Removed the stored header logo.");
    co_return true;
}

asio::awaitable<bool> ensure_assets_dir() {
    auto create = [] {
        const auto dir = assets_dir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A directory that already exists is not an error, so repeated starts return true.
        if (ec) {
            kLog.warn("Could not create asset directory {}: {}. Header logo upload will be unavailable.", dir.string(),
                      ec.message());
            return false;
        }
        return true;
    };
    co_return co_await run_blocking(std::move(create));
}

// Matches the name prefix whatever the process id, so it would also take the file of an upload in
// progress; run it before uploads are accepted.
asio::awaitable<void> sweep_stale_uploads() {
    auto sweep = [] {
        const auto dir = assets_dir();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            kLog.warn("Could not scan {} for stale uploads: {}", dir.string(), ec.message());
            return;
        }
        std::size_t cleared = 0;
        // An error while advancing ends the scan quietly; what was cleared until then is still
        // counted and logged.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            // unlink does not remove directories, so one that bears the prefix stays and is not
            // counted.
            if (name.starts_with(".upload.") && ::unlink(it->path().c_str()) == 0) ++cleared;
        }
        if (cleared > 0) kLog.info("Cleared {} stale upload temp file(s) from {}.", cleared, dir.string());
    };
    co_await run_blocking(std::move(sweep));
}

}  // namespace velmora::parts::assets
