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

#include <condition_variable>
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

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        if (!tls) {
            beast::tcp_stream s(std::move(socket));
            std::string no_name;
            co_await serve(s, std::move(no_name));
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> s(std::move(socket), *tls);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;  // the client refused the certificate, or went away
        const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::string server_name = sni ? sni : "";
        co_await serve(s, std::move(server_name));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& s, std::string server_name) {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, use_tuple);
            (void)n;
            if (ec) co_return;
            const auto& msg = parser.get();
            RecordedRequest req{std::string(msg.method_string()), std::string(msg.target()), {}, msg.body(), server_name};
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
            res.body() = reply.body;
            if (reply.stall == Reply::Stall::MidBody) {
                bhttp::response_serializer<bhttp::string_body> sr(res);
                auto [hec, hn] = co_await bhttp::async_write_header(s, sr, use_tuple);
                (void)hn;
                if (hec) co_return;
                auto [bec, bn] = co_await asio::async_write(s, asio::buffer(reply.body.data(), reply.body.size() / 2), use_tuple);
                (void)bn;
                if (!bec) co_await hold(s);
                co_return;
            }
            auto [wec, wn] = co_await bhttp::async_write(s, res, use_tuple);
            (void)wn;
            if (wec) co_return;
        }
    }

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
            return Reply{500, std::string("test handler failed: ") + e.what(), {}, {}, Reply::Stall::None};
        }
    }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
    const TestCa& ca = options.ca ? *options.ca : TestCa::trusted();
    TestCa::trusted();  // SSL_CERT_FILE must name the trusted CA before any client connects
    if (options.tls) impl_->tls = server_tls_context(ca, options.cert_host);
    impl_->start(impl_->accept_loop());
}

FakeCloud::~FakeCloud() { impl_->stop(); }

std::uint16_t FakeCloud::port() const { return impl_->port(); }

std::string FakeCloud::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeCloud::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lk(impl_->mu);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path() == path) out.push_back(std::move(r));
    return out;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->log.size() >= n; });
}

}  // namespace velmora::test
