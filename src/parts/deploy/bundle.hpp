#pragma once
// Program bundles: the zip archive of a program's files, downloaded from the
// manifest's bundle URL and unpacked into the program's directory under the
// program base path ("/opt/quorvan/programs/" plus the program id).

#include "common/result.hpp"
#include "parts/config.hpp"
#include "parts/deploy/bundle_archive.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::parts::deploy::bundle {

inline constexpr std::string_view kProgramBasePath = "/opt/quorvan/programs";
// Defaults of the "bundle_max_download_bytes" and "bundle_max_extracted_bytes"
// settings. The archive is kept in an unnamed file on the programs' file
// system while it is unpacked: the download limit bounds that file.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = 256ull << 20;
inline constexpr std::uint64_t kDefaultMaxExtractedBytes = 1ull << 30;

struct ZipManagerOptions {
    // Without a trailing "/"; get_program_base_path adds it.
    std::string program_base_path{kProgramBasePath};
    // None: the setting of the configuration file (read at each download),
    // else the default above.
    std::optional<std::uint64_t> max_download_bytes;
    std::optional<std::uint64_t> max_extracted_bytes;
    // The download has no total deadline (a bundle may be large and the link
    // slow), but each connection step and each wait for data has one.
    std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

class ZipManager {
public:
    explicit ZipManager(config::ConfigSource config, ZipManagerOptions options = {})
        : config_(std::move(config)), options_(std::move(options)) {}

    // Downloads the bundle, recreates the program's directory and unpacks the
    // archive into it. Every failure is logged once; its text is the error.
    boost::asio::awaitable<Result<void>> download_and_extract_zip(std::string bundle_url, std::string program_id) const;

    // Removes whatever is at `path` (a symbolic link itself, never its
    // target) and creates an empty directory there, not recursively, mode
    // 0777 before the umask. Returns the failing step's error, if any.
    [[nodiscard]] static std::error_code recreate_directory(const std::string& path);

    // `text` with "/" appended, unless it is empty or ends in "/" or "\".
    static std::string ensure_trailing_slash(std::string_view text);

    std::string get_program_base_path() const;

private:
    config::ConfigSource config_;
    ZipManagerOptions options_;
};

// True when `program_id` may name a program directory: Docker's container-name
// rule, and not "log_positions" (the directory of the log-position files).
bool is_valid_program_id(std::string_view program_id);

// A URL as logs may show it: scheme, host, port and path, without user
// information, query or fragment (presigned URLs carry credentials there).
std::string url_for_log(std::string_view url);

}  // namespace velmora::parts::deploy::bundle
