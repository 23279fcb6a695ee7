/*
 * Judges a daemon's complete answer to an image pull, held in memory as one string. The answer is
 * cut at the first empty line into head and body; the head gives the status and the headers, which
 * decide whether the body goes through decode_chunked_response() first. Only then is the body read
 * as text: whole for an error status, line by line through progress_line_error() for a 2xx one.
 * Messages from the daemon pass through scrub_secrets() before they are logged or returned.
 */
#include "parts/deploy/docker/pull_response.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "parts/deploy/docker/progress.hpp"
#include "parts/deploy/docker/registry_auth.hpp"

#include <cstdint>
#include <map>
#include <optional>

namespace velmora::parts::deploy::docker {
namespace {

constexpr log::Target kLog{"velmora::parts::deploy::docker"};

// The same five texts stand in malformed() in pull.cpp and are listed in both headers, so a change
// of wording has to be made in all of these places.
constexpr const char* kInvalidResponse = "Docker returned an invalid HTTP response";
constexpr const char* kInvalidStatus = "Docker returned an invalid HTTP status";
constexpr const char* kInvalidChunked = "Docker returned an invalid chunked response";
constexpr const char* kInvalidChunkSize = "Docker returned an invalid chunk size";
constexpr const char* kChunkTooLong = "Docker chunk exceeds response length";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `s` and lives no longer than it; text of white space alone gives an
// empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A number in `base` of digits only, one leading "+" allowed, below `limit`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t limit) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int digit = common::hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        const auto d = static_cast<unsigned>(digit);
        // Tests v * base + d <= limit without computing it, so nothing can overflow. With base 10
        // and limit 65535, v = 6553 takes the digit 5, as (65535 - 5) / 10 is 6553, but not 6, as
        // (65535 - 6) / 10 is 6552. The limit itself is thus accepted.
        if (v > (limit - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Lines as the answer's head and body are read: split at LF, a CR before it dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // An LF at the very end adds no empty line after it, while blank lines in between do reach
    // `f`. `f` returns false to stop early.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

// Walks the chunks with `pos` at the start of a size line. For "4\r\nWiki\r\n0\r\n\r\n" the first
// CRLF is at 1, the data starts at 3 and ends at 7, the CRLF after it moves `pos` to 9, and the
// size 0 there returns "Wiki". A body that ends before a zero chunk is an error, even when all its
// data was read.
DockerResult<std::string> decode_chunked_response(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t crlf = body.size() - pos < 2 ? std::string_view::npos : body.find("\r\n", pos);
        if (crlf == std::string_view::npos) return docker_fail(DockerError::Kind::InvalidData, kInvalidChunked);
        std::string line = common::utf8_lossy(body.substr(pos, crlf - pos));
        std::string_view size_text = line;
        // A chunk extension, as in "1F;name=value", is cut off before the number is read.
        size_text = trim(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned(size_text, 16, UINT64_MAX);
        if (!size) return docker_fail(DockerError::Kind::InvalidData, kInvalidChunkSize);
        // Whatever follows the zero chunk, trailers included, is not looked at.
        if (*size == 0) return out;
        const std::size_t start = crlf + 2;
        // Compared against what remains, so that no chunk size can wrap around.
        if (*size > body.size() - start) return docker_fail(DockerError::Kind::InvalidData, kChunkTooLong);
        const auto n = static_cast<std::size_t>(*size);
        out.append(body.substr(start, n));
        pos = start + n;
        // The CRLF after the data is skipped when present but not required.
        if (body.substr(pos, 2) == "\r\n") pos += 2;
    }
}

DockerResult<void> handle_pull_response(std::string_view reference, std::string_view response) {
    return handle_pull_response(reference, response, registry::RegistryCredentials{});
}

DockerResult<void> handle_pull_response(std::string_view reference, std::string_view response,
                                        const registry::RegistryCredentials& credentials) {
    const auto end_of_head = response.find("\r\n\r\n");
    if (end_of_head == std::string_view::npos) return docker_fail(DockerError::Kind::InvalidData, kInvalidResponse);
    const std::string head = common::utf8_lossy(response.substr(0, end_of_head));
    std::string body(response.substr(end_of_head + 4));

    std::optional<std::uint64_t> status;
    std::map<std::string, std::string> headers;
    bool first = true;
    for_each_line(head, [&](std::string_view line) {
        if (first) {
            first = false;
            // The second token of the status line, split at white space.
            std::string_view rest = trim(line);
            const auto gap = rest.find_first_of(" \t\r\n\f\v");
            if (gap != std::string_view::npos) {
                rest = trim(rest.substr(gap));
                // For "HTTP/1.1 404 Not Found" this reads "404". The limit of 65535 is what lets
                // the status be cast to uint16_t below without loss.
                status = parse_unsigned(rest.substr(0, rest.find_first_of(" \t\r\n\f\v")), 10, 65535);
            }
            return true;
        }
        // A line without a colon is ignored, and of a repeated header the last value stays.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return true;
    });
    if (!status) return docker_fail(DockerError::Kind::InvalidData, kInvalidStatus);

    if (auto te = headers.find("transfer-encoding");
        te != headers.end() && ascii_lower(te->second).find("chunked") != std::string::npos) {
        // Decoded from the raw bytes, before utf8_lossy: replacing a bad byte changes the length,
        // and the chunk sizes would no longer match.
        auto decoded = decode_chunked_response(body);
        if (!decoded) return unexpected(std::move(decoded).error());
        body = std::move(*decoded);
    }

    const std::string text = common::utf8_lossy(body);
    if (*status < 200 || *status > 299) {
        const std::string shown = scrub_secrets(text, credentials);
        kLog.error("Failed to pull image: {}. Server responded with status code {}: {}", reference, *status, shown);
        return unexpected(DockerError::server_response(static_cast<std::uint16_t>(*status), shown));
    }
    std::optional<std::string> error;
    for_each_line(text, [&](std::string_view line) {
        error = progress_line_error(line);
        // Stopping at the first error keeps it; the next line would overwrite `error`.
        return !error;
    });
    if (error) {
        // Scrubbed once read: the JSON of the line stays intact for reading.
        error = scrub_secrets(std::move(*error), credentials);
        kLog.error("Failed to pull image: {}. {}", reference, *error);
        return docker_fail(DockerError::Kind::Stream, std::move(*error));
    }
    kLog.info("Successfully pulled image: {}", reference);
    return {};
}

}  // namespace velmora::parts::deploy::docker
