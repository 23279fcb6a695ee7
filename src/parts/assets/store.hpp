#pragma once
// The asset store: the images of the device's home screen in one directory,
// with the manifest "assets.json" beside them. Today it holds one asset, the
// header logo. Every change (store, removal) happens under one process-wide
// lock; a download takes it only when a change ran while it read.

#include "parts/assets/files.hpp"
#include "parts/assets/manifest.hpp"
#include "parts/assets/upload_error.hpp"

#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::assets {

inline constexpr std::string_view kDefaultAssetsDir = "/opt/quorvan/assets";
inline constexpr std::string_view kHeaderLogo = "header-logo";
// The largest image stored or served.
inline constexpr std::uint64_t kMaxImageBytes = 10 * 1024 * 1024;

// QUORVAN_ASSETS_DIR when it is set and not empty (read at each call), else
// /opt/quorvan/assets.
std::filesystem::path assets_dir();
// <dir>/<name>.<ext>
std::filesystem::path asset_path(std::string_view name, std::string_view ext);
// <dir>/assets.json
std::filesystem::path manifest_path();
// <dir>/.upload.<pid>.<seq>, with the next value of UPLOAD_SEQ.
std::filesystem::path temp_upload_path();

// Makes temporary names unique within the process.
extern std::atomic<std::uint64_t> UPLOAD_SEQ;

// The right to change the store.
common::AsyncMutex& WRITE_LOCK();

// An upload's temporary file while it is armed: dropping it armed deletes the
// file. Using it after disarm() is a programming error (it throws).
class TempPath {
public:
    explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
    TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
    TempPath& operator=(TempPath&&) = delete;
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    ~TempPath();

    const std::filesystem::path& path() const;
    bool armed() const { return path_.has_value(); }
    // Gives up the path; the file stays.
    std::filesystem::path disarm();

private:
    std::optional<std::filesystem::path> path_;
};

// The manifest; missing or unreadable: empty (unparsable content with a warn
// line). Never fails.
boost::asio::awaitable<Manifest> read_manifest();

// Replaces `path` with `bytes` through <path with extension "tmp">: created
// anew, written, flushed, renamed over `path`, the directory flushed.
boost::asio::awaitable<Result<void, UploadError>> atomic_write(std::filesystem::path path, std::string bytes);

// Moves the finished upload into place as header-logo.<ext> and records it;
// an old logo of another type is deleted afterwards.
boost::asio::awaitable<Result<AssetEntry, UploadError>> store_header_logo(TempPath temp, AssetEntry entry);

// The stored header logo, open for reading, with its size and record.
struct StoredImage {
    FileHandle file;
    std::uint64_t size = 0;
    AssetEntry entry;
};
// None when no logo is recorded, its record names another type, or its file
// is not a regular file, unreadable or over 10 MiB (each logged). The record
// and the file are taken as one pair: never a record with the file of
// another change.
boost::asio::awaitable<std::optional<StoredImage>> load_header_logo();

// The manifest's record of the logo when it names a type that is served;
// none otherwise. Quiet: it writes no log line.
boost::asio::awaitable<std::optional<AssetEntry>> recorded_header_logo();

// Whether a logo was removed.
boost::asio::awaitable<Result<bool, UploadError>> remove_header_logo();

// Start-up: creates the directory (with its parents); whether it exists.
boost::asio::awaitable<bool> ensure_assets_dir();
// Start-up: deletes the ".upload.*" files that a stopped agent left.
boost::asio::awaitable<void> sweep_stale_uploads();

}  // namespace velmora::parts::assets
