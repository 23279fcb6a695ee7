/*
 * Turns a socket's events and a keep-alive period into calls on two callbacks, each from a task of
 * its own. Each task awaits its callback before going on, so a slow receiver holds back further
 * reading, and a callback that returns false ends its task. The end of the reader does not stop
 * the ticker.
 */
#include "parts/tunnel/feeds.hpp"

#include "common/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace velmora::parts::tunnel {

namespace asio = boost::asio;
using common::ws::Event;

bool is_last_event(const Event& e) {
    return e.kind == Event::Kind::Close || e.kind == Event::Kind::Error || e.kind == Event::Kind::End;
}

asio::awaitable<void> feed_events(common::ws::Reader reader, Deliver<Event> deliver) {
    for (;;) {
        // What arrived together is taken off the socket in one turn.
        auto events = co_await reader.next_events();
        for (auto& e : events) {
            // Read before the move below, which may leave the event without its content.
            const bool last = is_last_event(e);
            const bool taken = co_await deliver(std::move(e));
            if (!taken || last) co_return;
        }
    }
}

asio::awaitable<void> feed_ticks(std::chrono::steady_clock::duration period,
                                 std::function<asio::awaitable<bool>()> deliver) {
    common::Interval ticks(co_await asio::this_coro::executor, period);
    // The first tick is at once: it is let pass.
    co_await ticks.tick();
    for (;;) {
        co_await ticks.tick();
        const bool taken = co_await deliver();
        if (!taken) co_return;
    }
}

// Both tasks are spawned during construction, reader first, so the callbacks must be ready for use
// by then.
SocketFeeds::SocketFeeds(asio::any_io_executor ex, std::string_view name, common::ws::Reader reader,
                         Deliver<Event> events, std::chrono::steady_clock::duration period,
                         std::function<asio::awaitable<bool>()> tick)
    : reader_(common::TaskHandle::spawn(ex, std::string(name) + " reader",
                                        feed_events(std::move(reader), std::move(events)))),
      ticker_(common::TaskHandle::spawn(ex, std::string(name) + " keep-alive", feed_ticks(period, std::move(tick)))) {}

}  // namespace velmora::parts::tunnel
