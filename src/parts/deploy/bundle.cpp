/*
 * Downloads a program's bundle into an unnamed spool file and unpacks it into a fresh directory
 * named after the program. The size limits are settled first, then the HTTP client feeds the
 * response through two callbacks that check the status and count the bytes against the download
 * limit. Only after a complete download is the program id checked, the old directory removed and
 * the archive extracted, on a blocking worker because that is file work. Failures come back as a
 * Result, with the URL shortened before it is logged.
 */
#include "parts/deploy/bundle.hpp"

#include "common/async.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "parts/config.hpp"
#include "parts/container_name.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

namespace velmora::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
namespace http = common::http;

constexpr log::Target kLog{"velmora::parts::deploy::bundle"};

// Logs the text and returns it as the error. The download callbacks use plain fail() instead, as
// their errors are logged later with the URL added.
Unexpected<Error> failure(std::string text) {
    kLog.error("{}", text);
    return fail(std::move(text));
}

std::uint64_t setting(const config::AgentConfig& cfg, std::string_view key, std::uint64_t fallback) {
    const auto text = cfg.get_string(key);
    if (!text) return fallback;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a positive decimal number: "512" gives 512, while "512MB", "-1", "0"
    // and a value beyond 64 bits all give the fallback.
    if (ec != std::errc() || end != text->data() + text->size() || v == 0) return fallback;
    return v;
}

// The download and unpacked-size limits: the options' where given, else the
// configuration's settings (read afresh), else the defaults. A plain function,
// so that the configuration stays out of the download's coroutine frame.
std::pair<std::uint64_t, std::uint64_t> size_limits(const config::ConfigSource& source,
                                                    const ZipManagerOptions& options) {
    std::uint64_t max_download = kDefaultMaxDownloadBytes;
    std::uint64_t max_extracted = kDefaultMaxExtractedBytes;
    // With both limits given in the options the configuration is not loaded, so a missing file
    // cannot end the process here.
    if (!options.max_download_bytes || !options.max_extracted_bytes) {
        const auto cfg = source.load();
        max_download = setting(cfg, "bundle_max_download_bytes", kDefaultMaxDownloadBytes);
        max_extracted = setting(cfg, "bundle_max_extracted_bytes", kDefaultMaxExtractedBytes);
    }
    return {options.max_download_bytes.value_or(max_download), options.max_extracted_bytes.value_or(max_extracted)};
}

}  // namespace

bool is_valid_program_id(std::string_view program_id) {
    // "log_positions" satisfies the container name rule, so it has to be excluded by name.
    return program_id != "log_positions" && container_name::is_valid(program_id);
}

std::string url_for_log(std::string_view url) {
    // User info, query and fragment are left out, as they can carry credentials that must not
    // reach the log.
    if (auto u = boost::urls::parse_uri(url); u && u->has_authority()) {
        return fmt::format("{}://{}{}", std::string_view(u->scheme()), std::string_view(u->encoded_host_and_port()),
                           std::string_view(u->encoded_path()));
    }
    return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
    // An empty path stays empty, meaning the working directory; a slash added to it would name the
    // file system's root.
    if (text.empty() || text.back() == '/' || text.back() == '\\') return std::string(text);
    return std::string(text) + "/";
}

std::string ZipManager::get_program_base_path() const { return ensure_trailing_slash(options_.program_base_path); }

std::error_code ZipManager::recreate_directory(const std::string& path) {
    std::error_code ec;
    // symlink_status: a link at the path is itself removed, never its target.
    const auto st = fs::symlink_status(path, ec);
    // If the status cannot be read, nothing is removed and mkdir is left to report the error.
    if (!ec && st.type() != fs::file_type::not_found) {
        fs::remove_all(path, ec);
        if (ec) return ec;
    }
    // Creates the last path component only, so the parent must already exist; the umask narrows
    // the mode.
    if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::system_category()};
    return {};
}

boost::asio::awaitable<Result<void>> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                          std::string program_id) const {
    kLog.info("About to process bundle file for program {}", program_id);
    const auto limits = size_limits(config_, options_);
    const std::uint64_t max_download = limits.first;
    const std::uint64_t max_extracted = limits.second;

    const std::string shown_url = url_for_log(bundle_url);
    // The download goes to a file without a name on the programs' file system
    // (the system's temporary directory when that cannot hold one), not into
    // memory, and is unpacked from there.
    auto spool = open_spool_file(options_.program_base_path);
    // When the temporary directory fails too, `spool` keeps its first error, and that is the one
    // reported.
    if (std::error_code ec; !spool) {
        const fs::path tmp = fs::temp_directory_path(ec);
        if (auto elsewhere = ec ? decltype(spool)(unexpected(ec)) : open_spool_file(tmp)) spool = std::move(elsewhere);
    }
    if (!spool)
        co_return failure(fmt::format("Failed to download ZIP from {}: could not create a file for the download: {}",
                                      shown_url, os_error_text(spool.error())));
    const int spool_fd = spool->get();
    // Stays empty until response headers arrive, which later separates a request that got no
    // answer from one that was answered badly. The callbacks hold this and the other locals by
    // reference; they live in this coroutine's frame, which outlasts the awaited stream.
    std::optional<unsigned> status;
    std::uint64_t received = 0;
    const auto too_large = [&] { return fmt::format("the bundle is larger than the limit of {} bytes", max_download); };
    http::BodySink sink;
    sink.on_head = [&](const http::ResponseHead& head) -> Result<void> {
        status = head.status;
        if (head.status < 200 || head.status > 299) return fail("unsuccessful status");  // the body is of no use
        if (auto length = http::find_header(head.headers, "Content-Length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            // An announced size over the limit ends the download before any of the body is stored.
            // A length that does not parse is ignored, because on_data counts the real bytes
            // anyway.
            if (ec == std::errc() && end == length->data() + length->size() && n > max_download)
                return fail(too_large());
        }
        return {};
    };
    sink.on_data = [&](std::string_view piece) -> Result<void> {
        // `received` never exceeds the limit, so the subtraction cannot wrap, whereas adding the
        // sizes could. With a limit of 100 and 90 received, a piece of 10 passes and one of 11
        // fails.
        if (piece.size() > max_download - received) return fail(too_large());
        received += piece.size();
        // write() may take only part of the piece, so the loop goes on with the rest; an
        // interrupted call is repeated.
        while (!piece.empty()) {
            const ssize_t n = ::write(spool_fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return fail("writing the download to disk failed: " + os_error_text({errno, std::system_category()}));
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    };

    Result<http::ResponseHead> head = fail("not sent");
    try {
        // On the heap (the g++ 12 rule on large frames, README).
        const auto client = std::make_unique<http::Client>();
        http::Request request;
        request.method = "GET";
        request.url = bundle_url;
        http::StreamOptions options;
        options.setup_timeout = options_.setup_timeout;
        options.idle_timeout = options_.idle_timeout;
        options.max_redirects = 10;
        // Made in a statement of its own, then awaited, so that this frame
        // stays small (the g++ 12 rule on large frames, README).
        auto streaming = client->stream(std::move(request), options, std::move(sink));
        head = co_await std::move(streaming);
    } catch (const std::exception& e) {
        // An exception becomes an ordinary failed Result, so the checks below handle both kinds of
        // failure.
        head = fail(e.what());
    }
    if (!status) co_return failure(fmt::format("Failed to download ZIP from {}: {}", shown_url, head.error().message));
    // Checked before `head`, since on_head also fails for such a status and the message should
    // name the status rather than a read error.
    if (*status < 200 || *status > 299)
        co_return failure(fmt::format("Failed to download ZIP: {} returned status {}", shown_url,
                                      common::http::status_text(*status)));
    if (!head) co_return failure(fmt::format("Failed to read bytes from HTTP response: {}", head.error().message));
    kLog.info("Bundle downloaded successfully for program {}", program_id);

    // Must come before the id is joined to the base path: a valid id has no slash and does not
    // start with a dot, so the recursive removal cannot be led to another directory.
    if (!is_valid_program_id(program_id))
        co_return failure(
            fmt::format("Refusing to prepare a bundle directory for program id {:?}: it must match "
                        "[a-zA-Z0-9][a-zA-Z0-9_.-]+ and must not be \"log_positions\"",
                        program_id));
    const std::string dir = get_program_base_path() + program_id;
    kLog.info("Preparing bundle directory at '{}'", dir);

    auto unpack = [&]() -> Result<void> {
        if (auto ec = recreate_directory(dir))
            return failure(fmt::format("Failed to recreate directory '{}': {}", dir, os_error_text(ec)));
        return extract_zip(spool_fd, dir, program_id, max_extracted);
    };
    // The closure refers to locals of this frame, and `spool` owns the descriptor it reads; both
    // stay alive because the coroutine waits here until the work is done.
    auto unpacking = common::run_blocking(std::move(unpack));
    co_return co_await std::move(unpacking);
}

}  // namespace velmora::parts::deploy::bundle
