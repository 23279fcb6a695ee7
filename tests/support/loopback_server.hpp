#pragma once
// What every loopback test peer is built on: an io_context run by a thread of
// its own, an acceptor on 127.0.0.1 at a port the system chooses, and a way to
// hold a connection open without answering.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <thread>

namespace velmora::test {

struct LoopbackServer {
    LoopbackServer() {
        const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    }

    // Runs `accept_loop` on the peer's own thread.
    void start(boost::asio::awaitable<void> accept_loop) {
        boost::asio::co_spawn(ioc, std::move(accept_loop), boost::asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    // Call before the peer's state goes away.
    void stop() {
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // An accept loop for start(): each connection is served by
    // `session(socket)`, a coroutine of its own on the peer's thread.
    template <class Session>
    boost::asio::awaitable<void> accept_each(Session session) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            boost::asio::co_spawn(ioc, session(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::io_context ioc{1};
    boost::asio::ip::tcp::acceptor acceptor{ioc};
    std::thread thread;
};

// Reads and discards until the client goes away: a peer that never answers.
template <class Stream>
boost::asio::awaitable<void> hold(Stream& s) {
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

}  // namespace velmora::test
