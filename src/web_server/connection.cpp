#include "web_server/connection.hpp"

#include "web_server/response.hpp"
#include "web_server/routes.hpp"

#include "parts/assets/files.hpp"
#include "parts/assets/upload_body.hpp"

#include "common/async.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;
using parts::assets::UploadBody;

constexpr log::Target kLog{"velmora::web_server"};
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ServerHandles handles, Limits limits, std::shared_ptr<Slot> slot)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          handles_(std::move(handles)),
          limits_(limits),
          slot_(std::move(slot)),
          buffer_(limits.read_buffer_bytes) {}

    asio::awaitable<void> run();

    // A deadline for the socket operations that follow: when it passes, they
    // are cancelled (the socket stays open, so that an answer can still go
    // out). Everything runs on the connection's strand.
    // Returns the deadline's generation, for expire().
    std::uint64_t arm(Duration d) {
        const auto generation = ++generation_;
        expired_ = false;
        timer_.expires_after(d);
        timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec) self->expire(generation);
        });
        return generation;
    }
    // Lets the deadline of `generation` pass now, if it is still the current one.
    void expire(std::uint64_t generation) {
        if (generation != generation_) return;
        expired_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    // Ends the deadline; whether it had passed.
    bool disarm() {
        ++generation_;
        timer_.cancel();
        return expired_;
    }

    tcp::socket& socket() { return socket_; }
    beast::flat_buffer& buffer() { return buffer_; }
    const Limits& limits() const { return limits_; }

    // Writes `bytes` whole within the write deadline.
    asio::awaitable<bool> write(asio::const_buffer bytes) {
        arm(limits_.write_timeout);
        auto [ec, n] = co_await asio::async_write(socket_, bytes, kTuple);
        (void)n;
        disarm();
        co_return !ec;
    }

private:
    asio::awaitable<bool> serve_request(bool first);
    asio::awaitable<void> refuse(boost::system::error_code ec);
    asio::awaitable<bool> wait_for_request(bool first);
    asio::awaitable<bool> write_response(Response& response, const RequestHead& request, bool keep_alive);
    asio::awaitable<bool> write_file(parts::assets::StoredImage& image);
    asio::awaitable<void> close_gracefully();

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    bool expired_ = false;
    ServerHandles handles_;
    Limits limits_;
    std::shared_ptr<Slot> slot_;
    // What was read and not yet parsed. Bounded: a request head, a chunk
    // header and a trailer must each fit, or the request is refused.
    beast::flat_buffer buffer_;
};

// The body of one request, read through its parser as the upload asks.
class RequestBody final : public UploadBody {
public:
    RequestBody(Connection& conn, Parser& parser) : conn_(conn), parser_(parser) {}

    asio::awaitable<Read> read(Duration limit) override {
        if (parser_.is_done()) co_return Read{Read::Kind::End, {}, {}};
        if (!continued_) {
            // The client waits for this before it sends the body: the checks
            // that come before reading have passed.
            continued_ = true;
            const auto expect = parser_.get().find(http::field::expect);
            if (expect != parser_.get().end() && beast::iequals(expect->value(), "100-continue") &&
                parser_.get().version() >= 11) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!co_await conn_.write(asio::buffer(kContinue)))
                    co_return Read{Read::Kind::Failed, {}, "the interim answer could not be sent"};
            }
        }
        if (chunk_.empty()) {
            chunk_.resize(kChunkBytes);
            // Reads from the socket are as large as the buffer's free room:
            // without room reserved they would come 512 bytes at a time.
            conn_.buffer().reserve(conn_.buffer().max_size());
        }
        conn_.arm(limit);
        for (;;) {
            auto& body = parser_.get().body();
            body.data = chunk_.data();
            body.size = chunk_.size();
            auto [ec, n] = co_await http::async_read_some(conn_.socket(), conn_.buffer(), parser_, kTuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = chunk_.size() - parser_.get().body().size;
            if (ec) {
                const bool expired = conn_.disarm();
                if (expired && ec == asio::error::operation_aborted) co_return Read{Read::Kind::TimedOut, {}, {}};
                co_return Read{Read::Kind::Failed, {}, ec.message()};
            }
            if (got > 0) {
                conn_.disarm();
                co_return Read{Read::Kind::Data, std::string_view(chunk_.data(), got), {}};
            }
            if (parser_.is_done()) {
                conn_.disarm();
                co_return Read{Read::Kind::End, {}, {}};
            }
        }
    }

private:
    Connection& conn_;
    Parser& parser_;
    bool continued_ = false;
    std::vector<char> chunk_;
};

bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

asio::awaitable<bool> Connection::wait_for_request(bool first) {
    if (first || buffer_.size() > 0) co_return true;
    const auto generation = arm(limits_.idle_timeout);
    // Until the next request starts, the server may end the connection to
    // make room for another: the idle deadline then passes at once.
    slot_->waiting([weak = weak_from_this(), ex = socket_.get_executor(), generation] {
        asio::post(ex, [weak, generation] {
            if (const auto self = weak.lock()) self->expire(generation);
        });
    });
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    slot_->busy();
    disarm();
    co_return !ec;
}

asio::awaitable<bool> Connection::write_file(parts::assets::StoredImage& image) {
    std::vector<char> chunk(kChunkBytes);
    std::uint64_t sent = 0;
    while (sent < image.size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), image.size - sent));
        auto read = [&image, &chunk, want, sent] {
            return parts::assets::read_at(image.file, chunk.data(), want, sent);
        };
        auto got = co_await common::run_blocking(std::move(read));
        // A file that shrank or failed: the answer cannot be completed.
        if (!got || *got == 0) co_return false;
        if (!co_await write(asio::buffer(chunk.data(), *got))) co_return false;
        sent += *got;
    }
    co_return true;
}

asio::awaitable<bool> Connection::write_response(Response& response, const RequestHead& request, bool keep_alive) {
    http::response<http::empty_body> head{static_cast<http::status>(response.status), request.version()};
    for (const auto& f : response.headers) head.insert(f.name, f.value);
    if (!has_no_body(response.status)) head.content_length(response.body_size());
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(head);
    arm(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(socket_, serializer, kTuple);
    (void)n;
    disarm();
    if (ec) co_return false;
    // HEAD gets GET's headers, Content-Length included, and no body.
    if (request.method() == http::verb::head || has_no_body(response.status)) co_return true;
    if (response.file) co_return co_await write_file(*response.file);
    const std::string_view body = response.embedded ? *response.embedded : std::string_view(response.body);
    if (body.empty()) co_return true;
    co_return co_await write(asio::buffer(body));
}

asio::awaitable<void> Connection::close_gracefully() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // What the client still sends is dropped for a while: closing with unread
    // data would reset the connection and could cost the client our answer.
    arm(limits_.close_grace);
    std::vector<char> sink(4096);
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
        (void)n;
        // A client that keeps sending completes each read at once, so that
        // the deadline never finds one to cancel: it is checked here as well.
        if (ec || expired_) break;
    }
    disarm();
    socket_.close(ignored);
}

asio::awaitable<void> Connection::refuse(boost::system::error_code ec) {
    // A request that is not HTTP gets a short answer and the door.
    auto refusal =
        ec == http::error::header_limit ? plain(431, "Request Header Fields Too Large") : plain(400, "Bad Request");
    auto none = std::make_unique<RequestHead>();
    none->version(11);
    none->method(http::verb::get);
    co_await write_response(refusal, *none, false);
    co_await close_gracefully();
}

asio::awaitable<bool> Connection::serve_request(bool first) {
    if (!co_await wait_for_request(first)) co_return false;
    // Parser and answer on the heap (the g++ 12 rule on large frames, README).
    auto parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);  // the upload counts the bytes itself
    arm(limits_.head_timeout);
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser, kTuple);
    (void)n;
    const bool expired = disarm();
    if (ec) {
        const bool gone = expired || ec == http::error::end_of_stream || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
        if (!gone) co_await refuse(ec);
        co_return false;
    }

    // A body whose length cannot be told (a transfer coding that does not
    // end in chunked) would leave the next request's start unknown: refused,
    // and nothing after it is read as a request.
    if (parser->get().count(http::field::transfer_encoding) > 0 && !parser->chunked()) {
        co_await refuse(http::error::bad_transfer_encoding);
        co_return false;
    }

    const RequestHead& request = parser->get().base();
    RequestBody body(*this, *parser);
    auto response = std::make_unique<Response>();
    try {
        *response = co_await handle_request(handles_, request, body, limits_.chunk_timeout);
    } catch (const std::exception& e) {
        kLog.error("Web server error: {}", e.what());
        *response = plain(500, "Internal Server Error");
        response->close = true;
    }
    // A body left unread (or partly read) cannot be skipped safely.
    const bool keep_alive = !response->close && parser->is_done() && parser->keep_alive();
    if (!co_await write_response(*response, request, keep_alive)) co_return false;
    if (!keep_alive) {
        co_await close_gracefully();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Connection::run() {
    for (bool first = true;; first = false) {
        if (!co_await serve_request(first)) co_return;
    }
}

}  // namespace

void Slot::waiting(std::function<void()> end) {
    {
        std::lock_guard lock(mutex_);
        end_ = std::move(end);
    }
    went_idle_();
}

void Slot::busy() {
    std::lock_guard lock(mutex_);
    end_ = nullptr;
}

bool Slot::evict() {
    std::function<void()> end;
    {
        std::lock_guard lock(mutex_);
        end = std::exchange(end_, nullptr);
    }
    if (!end) return false;
    end();
    return true;
}

asio::awaitable<void> serve_connection(tcp::socket socket, ServerHandles handles, Limits limits,
                                       std::shared_ptr<Slot> slot) {
    auto conn = std::make_shared<Connection>(std::move(socket), std::move(handles), limits, std::move(slot));
    co_await conn->run();
}

}  // namespace velmora::web_server
