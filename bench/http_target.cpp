/*
 * Answers HTTP requests on the loopback address with bodies of the length named in the path, and
 * times the same kind of request sent straight to such a service. On the serving side each
 * accepted connection gets its own coroutine, which answers requests until a read or write fails
 * or keep-alive is off. On the timing side several workers on one thread share a Client: they draw
 * from one request count, add to one list of latencies and take no new request once an error is
 * recorded.
 */
#include "bench/http_target.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // The buffer outlives the single request, since a read may already take in bytes of the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::empty_body> req;
        auto [rec, rn] = co_await bhttp::async_read(stream, buffer, req, use_tuple);
        (void)rn;
        if (rec) co_return;
        bhttp::response<bhttp::string_body> res;
        res.version(11);
        res.keep_alive(req.keep_alive());
        const std::string_view target = req.target();
        if (target.starts_with("/bytes/")) {
            res.result(bhttp::status::ok);
            res.set(bhttp::field::content_type, "application/octet-stream");
            // "/bytes/1024" leaves "1024" after its first 7 characters, so the body is 1024 times
            // 'a'.
            res.body().assign(std::stoul(std::string(target.substr(7))), 'a');
        } else {
            res.result(bhttp::status::not_found);
        }
        // Sets Content-Length from the body, so it has to come after the body is filled.
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
        (void)wn;
        if (wec || !res.keep_alive()) co_return;
    }
}

struct Client {
    std::uint16_t port;
    std::string path;
    std::size_t total;
    std::size_t next = 0;
    std::vector<double> latencies;
    std::string error;

    asio::awaitable<void> worker() {
        auto ex = co_await asio::this_coro::executor;
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        while (next < total && error.empty()) {
            // Claimed before the first co_await of the round: on one thread no other worker can
            // take the same request, and no more than total are started.
            ++next;
            const auto start = std::chrono::steady_clock::now();
            // The clock already runs here, so the latency covers connecting as well as the answer.
            beast::tcp_stream stream(ex);
            auto [cec] = co_await stream.async_connect(ep, use_tuple);
            if (cec) {
                error = cec.message();
                co_return;
            }
            bhttp::request<bhttp::empty_body> req{bhttp::verb::get, path, 11};
            req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
            req.set(bhttp::field::connection, "close");
            auto [wec, wn] = co_await bhttp::async_write(stream, req, use_tuple);
            (void)wn;
            beast::flat_buffer buffer;
            bhttp::response<bhttp::string_body> res;
            auto [rec, rn] = co_await bhttp::async_read(stream, buffer, res, use_tuple);
            (void)rn;
            if (wec || rec || res.result() != bhttp::status::ok) {
                error = wec ? wec.message() : rec ? rec.message() : "status " + std::to_string(res.result_int());
                co_return;
            }
            latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
};

}  // namespace

struct HttpTarget::Impl : test::LoopbackServer {};

HttpTarget::HttpTarget() : impl_(std::make_unique<Impl>()) {
    impl_->start(impl_->accept_each([](tcp::socket s) { return serve(std::move(s)); }));
}

HttpTarget::~HttpTarget() { impl_->stop(); }

std::uint16_t HttpTarget::port() const { return impl_->port(); }

std::string HttpTarget::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<double> direct_latencies(std::uint16_t port, const std::string& path, std::size_t total,
                                     std::size_t concurrency) {
    // One thread runs all workers, so Client needs no lock. run() returns when the last worker has
    // ended, and client stays alive until then.
    asio::io_context ioc{1};
    Client client{port, path, total, 0, {}, {}};
    for (std::size_t i = 0; i < concurrency; ++i) asio::co_spawn(ioc, client.worker(), asio::detached);
    ioc.run();
    if (!client.error.empty()) throw std::runtime_error("a direct request failed: " + client.error);
    return client.latencies;
}

}  // namespace velmora::bench
