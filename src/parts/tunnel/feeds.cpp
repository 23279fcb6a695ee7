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
        auto next = reader.next_event();
        Event e = co_await std::move(next);
        const bool last = is_last_event(e);
        auto handed = deliver(std::move(e));
        const bool taken = co_await std::move(handed);
        if (!taken || last) co_return;
    }
}

asio::awaitable<void> feed_ticks(std::chrono::steady_clock::duration period,
                                 std::function<asio::awaitable<bool>()> deliver) {
    common::Interval ticks(co_await asio::this_coro::executor, period);
    // The first tick is at once: it is let pass.
    co_await ticks.tick();
    for (;;) {
        co_await ticks.tick();
        auto handed = deliver();
        const bool taken = co_await std::move(handed);
        if (!taken) co_return;
    }
}

}  // namespace velmora::parts::tunnel
