/*
 * A scripted HTTP/1.1 server built on coroutines. The accept loop spawns one session for each
 * connection; a session does the TLS handshake when there is a context, then reads, records and
 * answers requests in turn until a read or write fails or a stalled reply ends. Test threads add
 * routes and read the log under one mutex, while the connection counts and the idle sockets have a
 * mutex of their own. Both have a condition variable for the waiting calls.
 */
#include "support/fake_cloud.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Without a '?', find gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::json(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

struct FakeCloud::Impl : LoopbackServer {
    std::shared_ptr<asio::ssl::context> tls;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> log;
    // The connections; shared with each session, which the runtime's
    // destruction may end after the rest of this is gone.
    struct Connections {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t accepted = 0;
        std::size_t open = 0;
        // The sockets of those that wait for their next request (used on the
        // peer's thread only).
        std::map<std::size_t, tcp::socket*> idle;
    };
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();

    // Counts the connection as open while it lives.
    struct Opened {
        std::shared_ptr<Connections> all;
        std::size_t id;
        explicit Opened(std::shared_ptr<Connections> c) : all(std::move(c)) {
            std::lock_guard lk(all->mu);
            // Incremented before use, so ids start at 1 and are not reused when a connection
            // closes.
            id = ++all->accepted;
            ++all->open;
        }
        ~Opened() {
            {
                std::lock_guard lk(all->mu);
                all->idle.erase(id);
                --all->open;
            }
            all->cv.notify_all();
        }
    };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Declared before the stream, so it is destroyed after it: the open count falls only once
        // the socket is gone. A connection counts as open from here, before its TLS handshake.
        Opened opened(connections);
        if (!tls) {
            beast::tcp_stream s(std::move(socket));
            std::string no_name;
            co_await serve(s, std::move(no_name), opened.id);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> s(std::move(socket), *tls);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;  // the client refused the certificate, or went away
        const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::string server_name = sni ? sni : "";
        co_await serve(s, std::move(server_name), opened.id);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& s, std::string server_name, std::size_t id) {
        // Outlives the single request, because a read can take in bytes of the next one; the next
        // parser starts with them.
        beast::flat_buffer buffer;
        for (bool answered = false;; answered = true) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            // Idle means at least one answer given and nothing of a next request buffered. A new
            // connection that has sent nothing is open but not idle.
            if (answered && buffer.size() == 0) {
                {
                    std::lock_guard lk(connections->mu);
                    connections->idle[id] = &beast::get_lowest_layer(s).socket();
                }
                connections->cv.notify_all();
            }
            auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, use_tuple);
            (void)n;
            {
                // Taken out however the read ended, so that a connection being answered is not
                // closed as idle and no pointer outlives its socket.
                std::lock_guard lk(connections->mu);
                connections->idle.erase(id);
            }
            // A client that hung up, a malformed request or a body above the limit ends the
            // session here, unrecorded and without an answer.
            if (ec) co_return;
            const auto& msg = parser.get();
            RecordedRequest req{
                std::string(msg.method_string()), std::string(msg.target()), {}, msg.body(), server_name, id};
            for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
            const Reply reply = answer(req);

            if (reply.delay.count() > 0) {
                asio::steady_timer t(ioc, reply.delay);
                co_await t.async_wait(use_tuple);
            }
            if (reply.stall == Reply::Stall::BeforeHead) {
                co_await hold(s);
                co_return;
            }
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            res.result(reply.status);
            for (const auto& h : reply.headers) res.insert(h.name, h.value);
            // A chunked answer announces no length.
            if (!common::http::find_header(reply.headers, "Content-Length") &&
                !common::http::find_header(reply.headers, "Transfer-Encoding"))
                res.insert("Content-Length", std::to_string(reply.body.size()));
            // The body goes in whole even when the test gave its own Content-Length, so the two
            // can differ on purpose.
            res.body() = reply.body;
            // The head goes out alone through the serializer, then half the body is written
            // directly: for 11 bytes the client is told 11 and receives 5.
            if (reply.stall == Reply::Stall::MidBody) {
                bhttp::response_serializer<bhttp::string_body> sr(res);
                auto [hec, hn] = co_await bhttp::async_write_header(s, sr, use_tuple);
                (void)hn;
                if (hec) co_return;
                auto [bec, bn] =
                    co_await asio::async_write(s, asio::buffer(reply.body.data(), reply.body.size() / 2), use_tuple);
                (void)bn;
                if (!bec) co_await hold(s);
                co_return;
            }
            auto [wec, wn] = co_await bhttp::async_write(s, res, use_tuple);
            (void)wn;
            if (wec) co_return;
        }
    }

    // Records the request before its handler runs, with or without a route, so wait_for_requests
    // can return before the client has its answer. The handler is copied out and called without
    // the lock, which lets it call route() or requests() itself.
    Reply answer(const RecordedRequest& req) {
        Handler h;
        {
            std::lock_guard lk(mu);
            log.push_back(req);
            if (auto it = routes.find({req.method, req.path()}); it != routes.end()) h = it->second;
        }
        cv.notify_all();
        if (!h) return Reply{404, "", {}, {}, Reply::Stall::None};
        try {
            return h(req);
        } catch (const std::exception& e) {
            // Turns the exception into an answer that shows its text; otherwise it would end the
            // detached session and the client would just see the connection drop.
            return Reply{500, std::string("test handler failed: ") + e.what(), {}, {}, Reply::Stall::None};
        }
    }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
    const TestCa& ca = options.ca ? *options.ca : TestCa::trusted();
    TestCa::trusted();  // SSL_CERT_FILE must name the trusted CA before any client connects
    if (options.tls) impl_->tls = server_tls_context(ca, options.cert_host);
    // Comes last, because sessions read the TLS context without a lock.
    impl_->start(impl_->accept_loop());
}

FakeCloud::~FakeCloud() { impl_->stop(); }

std::uint16_t FakeCloud::port() const { return impl_->port(); }

std::string FakeCloud::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeCloud::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path),
          Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lk(impl_->mu);
    // Replaces an earlier handler; a request already being answered keeps the copy it took.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    // Moves out of the snapshot that requests() returned, not out of the log.
    for (auto& r : requests())
        if (r.path() == path) out.push_back(std::move(r));
    return out;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // Counts all requests since the start, as the log is not cleared: after two earlier ones,
    // waiting for one more takes n = 3.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->log.size() >= n; });
}

std::size_t FakeCloud::open_connections() const {
    std::lock_guard lk(impl_->connections->mu);
    return impl_->connections->open;
}

bool FakeCloud::wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    auto& c = *impl_->connections;
    std::unique_lock lk(c.mu);
    return c.cv.wait_for(lk, timeout, [&] { return c.open == n; });
}

void FakeCloud::close_idle_connections() {
    // The client can read an answer before this server's side of the
    // connection has finished writing it and waits for the next request.
    {
        auto& c = *impl_->connections;
        std::unique_lock lk(c.mu);
        // The result is ignored: if one of three connections is still busy after 10 s, the other
        // two are closed all the same.
        c.cv.wait_for(lk, std::chrono::seconds(10), [&] { return c.idle.size() == c.open; });
    }
    std::promise<void> done;
    // Sockets may be touched only on the server's thread, so the closing is posted there.
    // Capturing by reference is fine because this function waits for the promise. Calling it from
    // a handler would block the thread that has to run this.
    asio::post(impl_->ioc, [&] {
        std::map<std::size_t, tcp::socket*> idle;
        {
            std::lock_guard lk(impl_->connections->mu);
            idle.swap(impl_->connections->idle);
        }
        for (auto& [id, socket] : idle) {
            boost::system::error_code ignored;
            // Acts on the TCP socket beneath any TLS, without a TLS goodbye. The session's pending
            // read then fails and the session ends.
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        done.set_value();
    });
    // The sockets are closed now, but their sessions may not have ended yet; use
    // wait_for_open_connections before relying on the count.
    done.get_future().wait();
}

}  // namespace velmora::test
