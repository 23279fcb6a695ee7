#pragma once
// The helper tasks that feed a tunnel loop's inbox: a socket's events and a
// keep-alive tick. Each ends when its delivery is refused (the loop has left)
// or when it is aborted.

#include "common/task.hpp"
#include "common/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::parts::tunnel {

// Hands on one item; false when the receiver has left.
template <class T>
using Deliver = std::function<boost::asio::awaitable<bool>(T)>;

// Delivers every event of `reader` in order, up to the one that ends the
// connection (Close, Error or End).
boost::asio::awaitable<void> feed_events(common::ws::Reader reader, Deliver<common::ws::Event> deliver);

// Delivers a tick every `period`, the first one `period` after the start.
boost::asio::awaitable<void> feed_ticks(std::chrono::steady_clock::duration period,
                                        std::function<boost::asio::awaitable<bool>()> deliver);

// Whether `e` ends the connection it came from.
bool is_last_event(const common::ws::Event& e);

// The two helper tasks of one socket of a loop, `<name> reader` (feed_events)
// and `<name> keep-alive` (feed_ticks); both are aborted when this goes.
class SocketFeeds {
public:
    SocketFeeds(boost::asio::any_io_executor ex, std::string_view name, common::ws::Reader reader,
                Deliver<common::ws::Event> events, std::chrono::steady_clock::duration period,
                std::function<boost::asio::awaitable<bool>()> tick);
    ~SocketFeeds() { stop(); }
    SocketFeeds(const SocketFeeds&) = delete;
    SocketFeeds& operator=(const SocketFeeds&) = delete;

    void stop() const {
        reader_.abort();
        ticker_.abort();
    }

private:
    common::TaskHandle reader_, ticker_;
};

}  // namespace velmora::parts::tunnel
