#pragma once
// The local web server: plain HTTP/1 on 0.0.0.0 at the configured port, the
// home-screen application, the app list, the cloud state and the header logo.
// It trusts its network: no authentication and no TLS.
//
// Bounded so that nobody on the network can make it hold much, or hold it
// down: at most 32 connections at once and 8 from one address (more are
// closed at once); when every slot is taken, a connection that waits for its
// next request is closed to make room, else the newcomer waits. Deadlines for
// a request head, for an idle connection between requests and for each
// write, and one per upload chunk. What is read and not yet parsed is held in
// 16 KiB: a request head, a chunk header or a trailer that does not fit is
// refused. A request body that is not read closes the connection.

#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace velmora::web_server {

// What the pages use of the agent's context: the connection mode for /state,
// the Docker client and the configuration (the device name) for /apps.
struct ServerHandles {
    parts::cc_global::ConnectionMode mode;
    parts::deploy::docker::Client docker;
    parts::config::ConfigSource config;
};

class Slot;

struct Limits {
    std::size_t max_connections = 32;
    std::size_t max_per_peer = 8;               // connections from one address
    std::size_t read_buffer_bytes = 16 * 1024;  // read and not yet parsed, per connection
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);   // a request head, whole
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);   // between requests
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);  // each write
    std::chrono::steady_clock::duration chunk_timeout = std::chrono::seconds(30);  // each upload chunk
    std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(1);    // after an accept error
    // After an answer that closes the connection, what the client still sends
    // is read and dropped for at most this long, so that the answer reaches it
    // rather than a reset.
    std::chrono::steady_clock::duration close_grace = std::chrono::seconds(2);
};

class WebServer : public std::enable_shared_from_this<WebServer> {
public:
    WebServer(boost::asio::ip::tcp::endpoint listen, ServerHandles handles, Limits limits = {});

    // 0.0.0.0 at `port`.
    static std::shared_ptr<WebServer> create(std::uint16_t port, ServerHandles handles);

    // Binds the listening socket (with SO_REUSEADDR, so that a restarted agent
    // binds again at once). Throws, naming the address and the error, when the
    // address cannot be bound. start() binds when this was not called.
    void bind(boost::asio::any_io_executor ex);
    // The bound port (useful after binding port 0).
    std::uint16_t port() const;
    // Connections being served.
    std::size_t connections() const { return active_.load(); }

    // Binds, then serves for ever: an accept error is logged ("Web server
    // error: {}") and accepting goes on after a pause. Ends only by throwing
    // when binding fails.
    boost::asio::awaitable<void> start();

private:
    static boost::asio::awaitable<void> serve(std::shared_ptr<WebServer> self);
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> make_room();
    std::size_t connections_from(const boost::asio::ip::address& peer) const;
    void connection_ended(const std::shared_ptr<Slot>& slot);
    void wake();

    boost::asio::ip::tcp::endpoint listen_;
    ServerHandles handles_;
    Limits limits_;
    boost::asio::any_io_executor executor_;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    // On the strand: woken when a connection ends or starts to wait for its
    // next request.
    std::optional<boost::asio::steady_timer> capacity_;
    std::list<std::shared_ptr<Slot>> slots_;  // on the strand, oldest first
    std::atomic<std::size_t> active_{0};
};

}  // namespace velmora::web_server
