/*
 * Reads one request per connection, logs it, and plays back the pieces the test's answer function
 * returns for it. The constructor stores that function and starts accepting; each accepted socket
 * gets its own session coroutine, which goes from read_request to the log to the timed writes. The
 * log is shared between the sessions and the thread that calls requests(), so both take mu.
 */
#include "support/raw_http_peer.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <optional>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct RawHttpPeer::Impl : LoopbackServer {
    Answer answer;
    mutable std::mutex mu;
    std::vector<RecordedRequest> log;

    // The request, when one arrived whole. (Its own coroutine: one frame for
    // the whole session is too large for g++ 12, which then reports a false
    // -Wmismatched-new-delete.)
    asio::awaitable<std::optional<RecordedRequest>> read_request(asio::ip::tcp::socket& socket) {
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        // Beast's default limit for a request body is 1 MiB; a body above the 64 MiB set here ends
        // the read with an error.
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
        (void)n;
        // A connection closed early, malformed input or a body over the limit is neither logged
        // nor answered.
        if (ec) co_return std::nullopt;
        const auto& msg = parser.get();
        RecordedRequest req{std::string(msg.method_string()), std::string(msg.target()), {}, msg.body(), {}};
        for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        co_return req;
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        auto reading = read_request(socket);
        auto req = co_await std::move(reading);
        if (!req) co_return;
        {
            // Logged before the answer goes out, so a client that has seen a reply finds its
            // request in requests(). The lock ends before the first co_await.
            std::lock_guard lk(mu);
            log.push_back(*req);
        }
        for (const auto& piece : answer(*req)) {
            // The delay counts from the end of the previous write: pieces with delays 0 and 50 ms
            // go out at once and 50 ms later.
            if (piece.delay.count() > 0) {
                asio::steady_timer t(ioc, piece.delay);
                co_await t.async_wait(use_tuple);
            }
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(piece.bytes), use_tuple);
            (void)wn;
            if (wec) co_return;
        }
        // Shutting down only the sending side shows the client an end of stream, which ends an
        // answer that states no length.
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_await hold(socket);
    }
};

RawHttpPeer::RawHttpPeer(Answer answer) : impl_(std::make_unique<Impl>()) {
    // Set before start(), so that no session can call an empty function.
    impl_->answer = std::move(answer);
    impl_->start(
        impl_->accept_each([impl = impl_.get()](asio::ip::tcp::socket s) { return impl->session(std::move(s)); }));
}

RawHttpPeer::~RawHttpPeer() { impl_->stop(); }

std::uint16_t RawHttpPeer::port() const { return impl_->port(); }

std::string RawHttpPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> RawHttpPeer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

}  // namespace velmora::test
