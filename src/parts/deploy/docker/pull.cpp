#include "parts/deploy/docker/pull.hpp"

#include "common/log.hpp"
#include "parts/deploy/docker/pull_response.hpp"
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

#include <exception>
#include <vector>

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

namespace {

// Connects, writes the request and reads the daemon's whole answer. The
// daemon answers at once and closes the connection when the pull has ended:
// everything up to the answer's first bytes has the request time-out; after
// them the pull has no total deadline, only the idle one between two pieces.
asio::awaitable<DockerResult<std::string>> pull_answer(const Client& client, const std::string& request) {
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
        co_return unexpected(unanswered_pull(
            DockerError::make(ec == beast::error::timeout ? DockerError::Kind::Timeout : DockerError::Kind::Connection,
                              fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", path, ec.message())),
            client.timeout()));
    }
    stream.expires_after(client.timeout());
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), as_result); ec) {
        (void)n;
        co_return unexpected(unanswered_pull(
            DockerError::make(ec == beast::error::timeout ? DockerError::Kind::Timeout : DockerError::Kind::Connection,
                              fmt::format("Error writing to the Docker daemon: {}", ec.message())),
            client.timeout()));
    }
    stream.expires_after(client.timeout());
    std::string answer;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(conn->buf), as_result);
        answer.append(conn->buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) {
            auto error = DockerError::make(
                ec == beast::error::timeout ? DockerError::Kind::Timeout : DockerError::Kind::Connection,
                fmt::format("Error reading from the Docker daemon: {}", ec.message()));
            co_return unexpected(answer.empty() ? unanswered_pull(std::move(error), client.timeout())
                                                : stalled_pull(std::move(error), client.pull_idle_timeout()));
        }
        if (answer.size() > kMaxPullAnswer)
            co_return docker_fail(DockerError::Kind::InvalidData, "The Docker daemon's answer is too large");
        stream.expires_after(client.pull_idle_timeout());
    }
    co_return answer;
}

}  // namespace

asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    Client client, std::string reference, registry::RegistryCredentials credentials) {
    kLog.info("Attempting to pull image: {}", reference);
    auto header = registry_auth_header(credentials);
    if (!header) co_return unexpected(std::move(header).error());
    // A failure to reach the daemon or to hear from it is logged with its
    // cause here: the deployment's build line does not say it.
    auto io_failure = [&](DockerError error) {
        kLog.error("Unexpected error while pulling image {}: {}", reference, error.debug());
        return unexpected(std::move(error));
    };
    auto version = co_await client.api_version();
    if (!version) co_return io_failure(unanswered_pull(std::move(version).error(), client.timeout()));
    const std::string request = pull_request_text(*version, reference, *header);
    auto answer = co_await pull_answer(client, request);
    if (!answer) co_return io_failure(std::move(answer).error());
    co_return handle_pull_response(reference, *answer, credentials);
}

asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    std::string reference, registry::RegistryCredentials credentials) {
    return pull_image_reference_with_registry_auth(Client::connect_with_local_defaults(), std::move(reference),
                                                   std::move(credentials));
}

}  // namespace velmora::parts::deploy::docker
