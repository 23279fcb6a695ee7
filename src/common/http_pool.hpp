#pragma once
// Kept-alive connections of the HTTP(S) client, shared by the clients built
// with the same pool.
//
// - Per destination (scheme, host and port, TLS context and runtime) at most
//   `max_idle` connections wait for their next request; when one more comes
//   back, the one idle the longest is closed.
// - An idle connection is closed after `idle_timeout`, and as soon as the
//   server closes it or sends anything (nothing is due on an idle connection).
// - A connection is only put back after a whole answer that lets it stay open
//   (no "Connection: close", HTTP/1.1 or an explicit keep-alive, nothing read
//   beyond the answer).
// - Idle connections belong to their runtime: each waits with a timer and a
//   readiness wait, which are work of that runtime. The pool holds them only
//   weakly, so a runtime that is destroyed takes its connections with it.

#include "common/net.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace velmora::common::http {

struct PoolOptions {
    std::size_t max_idle = 2;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

class ConnectionPool {
public:
    // One open connection. Every use of it, its idle wait included, runs on
    // `executor`, a strand of its own.
    struct Connection {
        Connection(boost::asio::any_io_executor strand, std::string destination, boost::asio::ssl::context* tls);

        boost::asio::any_io_executor executor;
        std::string key;
        std::optional<net::TcpStream> tcp;  // plain http
        std::optional<net::TlsStream> tls;  // https
        boost::asio::steady_timer idle_timer;
        std::uint64_t generation = 0;  // of its latest idle period

        net::tcp::socket& socket();
        // Ends the idle wait; call on `executor` before using the streams.
        void stop_waiting();
        // Whether the server has neither closed it nor sent anything: a
        // connection that fails this carries no request.
        bool still_open();
        void close();
    };

    explicit ConnectionPool(PoolOptions options = {});
    // Closes the idle connections.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The key of a destination: the origin, the TLS context and the runtime of
    // `executor`.
    static std::string key(const net::Endpoint& at, const boost::asio::ssl::context* tls,
                           const boost::asio::any_io_executor& executor);

    // The idle connection to `key` that came back last, taken out of the pool;
    // null when there is none.
    std::shared_ptr<Connection> take(const std::string& key);
    // Puts `c` back after a whole answer; call on its executor.
    void put(const std::shared_ptr<Connection>& c);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::common::http
