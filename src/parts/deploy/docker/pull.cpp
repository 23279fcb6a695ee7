#include "parts/deploy/docker/pull.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "parts/deploy/docker/progress.hpp"
#include "parts/deploy/docker/registry_auth.hpp"

#include <cstdint>

namespace velmora::parts::deploy::docker {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"velmora::parts::deploy::docker"};

// The authenticated pull's own text for a malformed answer; none for a read
// that failed otherwise, or in the client's wording.
std::optional<DockerError> malformed(const UnixHttpConnection& conn, PullWording wording) {
    if (wording != PullWording::Authenticated) return std::nullopt;
    const char* text = nullptr;
    switch (conn.fault()) {
        case AnswerFault::None:
            return std::nullopt;
        case AnswerFault::StatusLine:
            text = "Docker returned an invalid HTTP status";
            break;
        case AnswerFault::Message:
            text = "Docker returned an invalid HTTP response";
            break;
        case AnswerFault::ChunkSize:
            text = "Docker returned an invalid chunk size";
            break;
        case AnswerFault::CutInsideChunk:
            text = "Docker chunk exceeds response length";
            break;
        case AnswerFault::ChunkedBody:
            text = "Docker returned an invalid chunked response";
            break;
    }
    return DockerError::make(DockerError::Kind::InvalidData, text);
}

// Reads the answer to a pull request: its head, then the progress lines to the
// end of the body (the transport takes the chunked framing off).
asio::awaitable<DockerResult<void>> handle_pull_response(const Client& client, HttpRequest request,
                                                         PullWording wording) {
    auto sent = co_await send_streamed_request(client, std::move(request));
    if (!sent) co_return unexpected(unanswered_pull(std::move(sent).error(), client.timeout()));
    auto& conn = *sent->conn;
    auto head = co_await conn.read_head(sent->deadline);
    if (!head) {
        if (auto bad = malformed(conn, wording)) co_return unexpected(std::move(*bad));
        co_return unexpected(unanswered_pull(std::move(head).error(), client.timeout()));
    }
    if (head->status < 200 || head->status > 299) {
        auto body = co_await conn.read_rest(sent->deadline, kErrorBodyLimit);
        std::string message;
        if (body) message = wording == PullWording::Client ? daemon_message(*body) : common::utf8_lossy(*body);
        else if (auto bad = malformed(conn, wording)) co_return unexpected(std::move(*bad));
        co_return unexpected(
            DockerError::server_response(static_cast<std::uint16_t>(head->status), std::move(message)));
    }
    ProgressLines lines;
    for (;;) {
        // A pull takes as long as it takes, as long as the daemon reports progress.
        auto piece = co_await conn.read_some(deadline_after(client.pull_idle_timeout()));
        if (!piece) {
            if (auto bad = malformed(conn, wording)) co_return unexpected(std::move(*bad));
            co_return unexpected(stalled_pull(std::move(piece).error(), client.pull_idle_timeout()));
        }
        const bool end = piece->empty();
        auto error = end ? lines.finish() : lines.feed(*piece);
        if (error) co_return docker_fail(DockerError::Kind::Stream, std::move(*error));
        if (end) co_return DockerResult<void>{};
    }
}

}  // namespace

asio::awaitable<DockerResult<void>> pull_on_transport(Client client, HttpRequest request, PullWording wording,
                                                      std::optional<registry::RegistryCredentials> credentials) {
    auto pulled = co_await handle_pull_response(client, std::move(request), wording);
    if (!pulled && credentials) co_return unexpected(scrub_secrets(std::move(pulled).error(), *credentials));
    co_return pulled;
}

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

namespace {

// Awaits the authenticated pull and logs its outcome.
asio::awaitable<DockerResult<void>> logged_pull(std::string reference, asio::awaitable<DockerResult<void>> pull) {
    auto pulled = co_await std::move(pull);
    if (pulled) {
        kLog.info("Successfully pulled image: {}", reference);
        co_return pulled;
    }
    const auto& e = pulled.error();
    switch (e.kind) {
        case DockerError::Kind::ServerResponse:
            kLog.error("Failed to pull image: {}. Server responded with status code {}: {}", reference, e.status,
                       e.message);
            break;
        case DockerError::Kind::Stream:
            kLog.error("Failed to pull image: {}. {}", reference, e.message);
            break;
        // A malformed answer is reported by the caller.
        case DockerError::Kind::InvalidData:
            break;
        // A failure to reach the daemon or to hear from it is logged with its
        // cause here: the deployment's build line does not say it.
        default:
            kLog.error("Unexpected error while pulling image {}: {}", reference, e.debug());
            break;
    }
    co_return pulled;
}

}  // namespace

asio::awaitable<DockerResult<void>> refused_pull(DockerError error) { co_return unexpected(std::move(error)); }

// Not a coroutine itself: a frame holding the request and the credentials is
// a large frame (the g++ 12 rule on large frames, README).
asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(Client client, std::string reference,
                                                                            registry::RegistryCredentials credentials) {
    kLog.info("Attempting to pull image: {}", reference);
    auto header = registry_auth_header(credentials);
    if (!header) return refused_pull(std::move(header).error());
    // Its own Content-Length and Connection headers, in this order, make the
    // request bytes those the pull has always sent.
    HttpRequest request{"POST",
                        "/images/create?fromImage=" + form_urlencode(reference),
                        {{"X-Registry-Auth", std::move(*header)}, {"Content-Length", "0"}, {"Connection", "close"}},
                        std::nullopt};
    auto pull =
        pull_on_transport(std::move(client), std::move(request), PullWording::Authenticated, std::move(credentials));
    return logged_pull(std::move(reference), std::move(pull));
}

}  // namespace velmora::parts::deploy::docker
