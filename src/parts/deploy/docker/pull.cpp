#include "parts/deploy/docker/pull.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "parts/deploy/docker/progress.hpp"
#include "parts/deploy/docker/registry_auth.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <vector>
#include <cctype>
#include <cstdint>
#include <exception>
#include <map>

namespace velmora::parts::deploy::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;

constexpr log::Target kLog{"velmora::parts::deploy::docker"};
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The whole answer is kept in memory before it is read; a pull's progress
// lines stay far below this.
constexpr std::size_t kMaxPullAnswer = 64 * 1024 * 1024;

constexpr const char* kInvalidResponse = "Docker returned an invalid HTTP response";
constexpr const char* kInvalidStatus = "Docker returned an invalid HTTP status";
constexpr const char* kInvalidChunked = "Docker returned an invalid chunked response";
constexpr const char* kInvalidChunkSize = "Docker returned an invalid chunk size";
constexpr const char* kChunkTooLong = "Docker chunk exceeds response length";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        if (v > (limit - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Lines as the answer's head and body are read: split at LF, a CR before it dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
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

std::string form_urlencode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string pull_request_text(std::string_view api_version, std::string_view reference,
                              std::string_view registry_auth) {
    return fmt::format(
        "POST /v{}/images/create?fromImage={} HTTP/1.1\r\n"
        "Host: docker\r\n"
        "User-Agent: quorvan-agent\r\n"
        "X-Registry-Auth: {}\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n"
        "\r\n",
        api_version, form_urlencode(reference), registry_auth);
}

DockerResult<std::string> decode_chunked_response(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t crlf = body.size() - pos < 2 ? std::string_view::npos : body.find("\r\n", pos);
        if (crlf == std::string_view::npos) return docker_fail(DockerError::Kind::InvalidData, kInvalidChunked);
        std::string line = common::utf8_lossy(body.substr(pos, crlf - pos));
        std::string_view size_text = line;
        size_text = trim(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned(size_text, 16, UINT64_MAX);
        if (!size) return docker_fail(DockerError::Kind::InvalidData, kInvalidChunkSize);
        if (*size == 0) return out;
        const std::size_t start = crlf + 2;
        // Compared against what remains, so that no chunk size can wrap around.
        if (*size > body.size() - start) return docker_fail(DockerError::Kind::InvalidData, kChunkTooLong);
        const auto n = static_cast<std::size_t>(*size);
        out.append(body.substr(start, n));
        pos = start + n;
        if (body.substr(pos, 2) == "\r\n") pos += 2;
    }
}

DockerResult<void> handle_pull_response(std::string_view reference, std::string_view response) {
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
                status = parse_unsigned(rest.substr(0, rest.find_first_of(" \t\r\n\f\v")), 10, 65535);
            }
            return true;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return true;
    });
    if (!status) return docker_fail(DockerError::Kind::InvalidData, kInvalidStatus);

    if (auto te = headers.find("transfer-encoding");
        te != headers.end() && ascii_lower(te->second).find("chunked") != std::string::npos) {
        auto decoded = decode_chunked_response(body);
        if (!decoded) return unexpected(std::move(decoded).error());
        body = std::move(*decoded);
    }

    const std::string text = common::utf8_lossy(body);
    if (*status < 200 || *status > 299) {
        kLog.error("Failed to pull image: {}. Server responded with status code {}: {}", reference, *status, text);
        return unexpected(DockerError::server_response(static_cast<std::uint16_t>(*status), text));
    }
    std::optional<std::string> error;
    for_each_line(text, [&](std::string_view line) {
        error = progress_line_error(line);
        return !error;
    });
    if (error) {
        kLog.error("Failed to pull image: {}. {}", reference, *error);
        return docker_fail(DockerError::Kind::Stream, std::move(*error));
    }
    kLog.info("Successfully pulled image: {}", reference);
    return {};
}

asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    Client client, std::string reference, registry::RegistryCredentials credentials) {
    kLog.info("Attempting to pull image: {}", reference);
    auto header = registry_auth_header(credentials);
    if (!header) co_return unexpected(std::move(header).error());
    auto version = co_await client.api_version();
    if (!version) co_return unexpected(std::move(version).error());
    const std::string request = pull_request_text(*version, reference, *header);

    // Kept on the heap: a small coroutine frame is recycled by Asio.
    struct Connection {
        explicit Connection(asio::any_io_executor ex) : stream(std::move(ex)) {}
        beast::basic_stream<local> stream;
        local::endpoint endpoint;
        std::vector<char> buf = std::vector<char>(16 * 1024);
    };
    auto conn = std::make_unique<Connection>(co_await asio::this_coro::executor);
    const auto& path = client.socket_path();
    try {
        conn->endpoint = local::endpoint(path);
    } catch (const std::exception& e) {
        co_return docker_fail(DockerError::Kind::Connection,
                              fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", path, e.what()));
    }
    auto& stream = conn->stream;
    stream.expires_after(client.timeout());
    if (auto [ec] = co_await stream.async_connect(conn->endpoint, as_result); ec) {
        co_return docker_fail(ec == beast::error::timeout ? DockerError::Kind::Timeout : DockerError::Kind::Connection,
                              fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", path, ec.message()));
    }
    stream.expires_after(client.timeout());
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), as_result); ec) {
        (void)n;
        co_return docker_fail(ec == beast::error::timeout ? DockerError::Kind::Timeout : DockerError::Kind::Connection,
                              fmt::format("Error writing to the Docker daemon: {}", ec.message()));
    }

    // The daemon answers at once and closes the connection when the pull has
    // ended: the first bytes have a deadline, the rest of the pull none.
    stream.expires_after(client.timeout());
    std::string answer;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(conn->buf), as_result);
        answer.append(conn->buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) {
            co_return docker_fail(ec == beast::error::timeout ? DockerError::Kind::Timeout
                                                              : DockerError::Kind::Connection,
                                  fmt::format("Error reading from the Docker daemon: {}", ec.message()));
        }
        if (answer.size() > kMaxPullAnswer)
            co_return docker_fail(DockerError::Kind::InvalidData, "The Docker daemon's answer is too large");
        stream.expires_never();
    }
    co_return handle_pull_response(reference, answer);
}

asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    std::string reference, registry::RegistryCredentials credentials) {
    return pull_image_reference_with_registry_auth(Client::connect_with_local_defaults(), std::move(reference),
                                                   std::move(credentials));
}

}  // namespace velmora::parts::deploy::docker
