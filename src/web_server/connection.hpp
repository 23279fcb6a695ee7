#pragma once
// One HTTP/1 connection of the local web server: requests read one after the
// other (keep-alive and pipelining as the client asks), each handed to
// handle_request, each answer written whole before the next request is read.

#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace velmora::web_server {

// The server's record of one connection: the address it comes from, and,
// while it waits for its next request, how to end it, so that the server can
// make room for a new connection when every slot is taken.
class Slot {
public:
    // `went_idle` is called each time the connection starts waiting.
    Slot(boost::asio::ip::address peer, std::function<void()> went_idle)
        : peer_(std::move(peer)), went_idle_(std::move(went_idle)) {}

    const boost::asio::ip::address& peer() const { return peer_; }

    // The connection waits for its next request; `end` ends that wait, and
    // with it the connection.
    void waiting(std::function<void()> end);
    // The connection has a request to serve (or is ending).
    void busy();
    // Ends the connection if it is waiting for its next request; whether it was.
    bool evict();

private:
    const boost::asio::ip::address peer_;
    const std::function<void()> went_idle_;
    std::mutex mutex_;
    std::function<void()> end_;  // set while the connection waits
};

// Serves `socket` until the client leaves, a deadline passes, an answer
// closes the connection or the server evicts it through `slot`. The socket's
// executor must be a strand.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerHandles handles, Limits limits,
                                              std::shared_ptr<Slot> slot);

}  // namespace velmora::web_server
