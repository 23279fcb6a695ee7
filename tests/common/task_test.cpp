/*
 * Exercises the coroutine tools: a mutex, a channel, a watched value, and tasks that can be
 * joined, aborted or repeated. Each test queues its coroutines on an io_context and then runs it,
 * on the calling thread or on several through run_on_threads, and checks the outcome after the run
 * returns. Short sleeps let one coroutine reach its wait before another acts on it. Several tests
 * wrap a wait in with_timeout, whose empty result means that the time ran out.
 */
#include "common/channel.hpp"
#include "common/task.hpp"
#include "io_threads.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::run_on_threads;
using test::start;

TEST(AsyncMutex, CancelledWaitEndsAtOnceAndLeavesTheMutexUsable) {
    asio::io_context ctx;
    AsyncMutex m;
    start(ctx, [&]() -> asio::awaitable<void> {
        auto held = co_await m.lock();
        // The mutex is held by this same coroutine, so the wait below can end only by its timeout.
        const auto t0 = Clock::now();
        auto waited = co_await with_timeout(m.lock(), 50ms);
        EXPECT_FALSE(waited.has_value());
        // The holder keeps the lock for 10 s below; the wait must not last that long.
        EXPECT_LT(Clock::now() - t0, 5s);
        // Giving up the wait must not have released the lock that is still held.
        EXPECT_FALSE(m.try_lock().has_value());
        held.unlock();
        // The cancelled waiter was not handed the lock on release.
        auto again = m.try_lock();
        EXPECT_TRUE(again.has_value());
    });
    ctx.run();
}

TEST(AsyncMutex, TimedOutWaitersNeverOverlapOrStrandTheLock) {
    // Waits that time out race against hand-overs on four threads; whatever
    // the interleaving, no two holders overlap and the mutex ends up free.
    asio::io_context ctx;
    AsyncMutex m;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> acquired{0}, timed_out{0};
    for (int i = 0; i < 300; ++i) {
        start(ctx, [&, i]() -> asio::awaitable<void> {
            // Limits run from 50 to 12050 microseconds, while 300 holders of at least 100
            // microseconds each would need 30 ms or more in turn. Some waits should thus expire
            // close to a hand-over.
            auto g = co_await with_timeout(m.lock(), std::chrono::microseconds(50 + (i % 7) * 2000));
            if (!g) {
                ++timed_out;
                co_return;
            }
            ++acquired;
            // fetch_add returns the count before the addition, so anything but 0 means another
            // holder is still inside.
            if (inside.fetch_add(1) != 0) overlap = true;
            co_await sleep_for(std::chrono::microseconds(100));
            inside.fetch_sub(1);
        });
    }
    run_on_threads(ctx, 4);
    EXPECT_FALSE(overlap);
    // Each coroutine counts itself once, on one side or the other; a smaller sum would mean a
    // waiter that never came back.
    EXPECT_EQ(acquired + timed_out, 300);
    EXPECT_GT(acquired, 0);
    // Fails if a hand-over went to a waiter that had already given up, since nobody would then
    // release the lock.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Channel, SendersWaitForRoomAndNothingIsLost) {
    asio::io_context ctx;
    // Room for 2 messages against 300 sent, so the senders have to wait often.
    auto ch = std::make_shared<Channel<std::pair<int, int>>>(2);
    std::map<int, std::vector<int>> got;
    for (int sender = 0; sender < 3; ++sender) {
        start(ctx, [ch, sender]() -> asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await ch->send({sender, i}));
        });
    }
    start(ctx, [&, ch]() -> asio::awaitable<void> {
        // The number of receives equals 3 senders times 100 messages. A lost message would leave
        // this loop waiting, and a repeated one would spoil the lists compared below.
        for (int n = 0; n < 300; ++n) {
            EXPECT_LE(ch->size(), 2u);
            if (n % 50 == 0) co_await sleep_for(5ms);  // a slow receiver now and then
            auto v = co_await ch->receive();
            if (!v) break;
            // Only this coroutine touches the map during the run, so it needs no lock although
            // three threads run the context.
            got[v->first].push_back(v->second);
        }
    });
    run_on_threads(ctx, 3);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    // Order is promised for each sender by itself, not between senders, hence one list per sender.
    for (int sender = 0; sender < 3; ++sender) EXPECT_EQ(got[sender], expected) << "sender " << sender;
}

TEST(Channel, CloseRefusesSendersAndLetsReceiversDrain) {
    asio::io_context ctx;
    Channel<int> ch(1);
    // Starts as true so that the false seen at the end must come from the released send.
    bool blocked_sender_result = true;
    std::vector<int> drained;
    start(ctx, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await ch.send(1));
        // A sender waiting for room is released by close() with false.
        start(ctx, [&]() -> asio::awaitable<void> { blocked_sender_result = co_await ch.send(2); });
        // Gives the second sender time to find the channel full: its one place holds the 1 that
        // nobody has received yet.
        co_await sleep_for(10ms);
        ch.close();
        // A send after the close is refused at once, while the 1 sent before it can still be
        // received; the loop then ends on an empty result.
        EXPECT_FALSE(co_await ch.send(3));
        while (auto v = co_await ch.receive()) drained.push_back(*v);
    });
    ctx.run();
    EXPECT_FALSE(blocked_sender_result);
    EXPECT_EQ(drained, std::vector<int>{1});
}

TEST(Channel, ATimedOutReceiveLosesNoLaterMessage) {
    asio::io_context ctx;
    Channel<int> ch(4);
    start(ctx, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await with_timeout(ch.receive(), 20ms)).has_value());
        // If the receive that timed out were still queued, it could swallow this 7.
        EXPECT_TRUE(co_await ch.send(7));
        auto v = co_await with_timeout(ch.receive(), 5s);
        // The outer optional is empty on a timeout and the inner one when receive has nothing more
        // to give. Comparing with 7 demands that both hold a value.
        EXPECT_EQ(v, std::optional<std::optional<int>>(7));
    });
    ctx.run();
}

TEST(Watch, WakesEveryWaiterWithTheLatestValue) {
    asio::io_context ctx;
    Watch<int> w(0);
    std::vector<int> seen_by_waiters;
    std::mutex mu;
    for (int i = 0; i < 3; ++i) {
        start(ctx, [&]() -> asio::awaitable<void> {
            // The version must be read before set(5) runs. A waiter that read it afterwards would
            // already have the newest version and find no change to wake it, which is why the
            // setter sleeps for 10 ms first.
            std::uint64_t seen = w.version();
            const int v = co_await w.changed(seen);
            // Two threads run the waiters, so the shared vector needs the lock.
            std::lock_guard lk(mu);
            seen_by_waiters.push_back(v);
        });
    }
    int reached = -1;
    start(ctx, [&]() -> asio::awaitable<void> { reached = co_await w.wait_for([](int v) { return v >= 5; }); });
    start(ctx, [&]() -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        w.set(5);
        // Already true: no wait.
        EXPECT_EQ(co_await w.wait_for([](int v) { return v == 5; }), 5);
    });
    run_on_threads(ctx, 2);
    EXPECT_EQ(seen_by_waiters, (std::vector<int>{5, 5, 5}));
    EXPECT_EQ(reached, 5);
}

TEST(Spawn, AFailingTaskLogsItsNameAndError) {
    test::LogCapture logs;
    asio::io_context ctx;
    // The lambda is called on the spot and its closure is gone before the coroutine ends. That is
    // harmless because it captures nothing; a capture would dangle after the first suspension.
    spawn(ctx.get_executor(), "example watcher", []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("it broke");
    }());
    ctx.run();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR: A task failed: example watcher: it broke"});
}

TEST(TaskHandle, JoinCarriesTheTasksExceptionAndAbortEndsAWait) {
    test::LogCapture logs;
    asio::io_context ctx;
    start(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto failing = TaskHandle::spawn(ex, "failing", []() -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            throw std::logic_error("bad state");
        }());
        // The exception reaches the joiner and is also logged, as the check after the run shows.
        EXPECT_THROW(co_await failing.join(), std::logic_error);
        EXPECT_TRUE(failing.finished());

        // A task parked on a lock it will never get, and one in a long sleep:
        // both end at once when aborted, and joining them throws nothing.
        AsyncMutex m;
        auto held = co_await m.lock();
        // The mutex comes in as a parameter, not a capture: parameters live in the coroutine's own
        // frame, while the closure is destroyed at the end of this statement.
        auto on_lock = TaskHandle::spawn(
            ex, "on lock", [](AsyncMutex& mu) -> asio::awaitable<void> { auto g = co_await mu.lock(); }(m));
        auto sleeper = TaskHandle::spawn(ex, "sleeper", []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
        // Aborted before it has run at all.
        auto unstarted =
            TaskHandle::spawn(ex, "unstarted", []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
        unstarted.abort();
        // Lets the other two tasks start and settle in their waits before they are aborted.
        co_await sleep_for(10ms);
        const auto t0 = Clock::now();
        on_lock.abort();
        sleeper.abort();
        co_await on_lock.join();
        co_await sleeper.join();
        co_await unstarted.join();
        // Without a working abort the sleeper's join would take an hour, and the one on the lock
        // would not return while it is held here.
        EXPECT_LT(Clock::now() - t0, 5s);
        // The aborted waiter left the queue: the lock is free once released.
        held.unlock();
        EXPECT_TRUE(m.try_lock().has_value());
        // Joining again, or an ended task's abort, changes nothing.
        sleeper.abort();
        co_await sleeper.join();
    });
    ctx.run();
    // Only the real failure is logged; aborts are not failures.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR: A task failed: failing: bad state"});
}

TEST(Forever, AFailedTurnIsLoggedAndTheLoopGoesOnUntilAborted) {
    test::LogCapture logs;
    asio::io_context ctx;
    std::atomic<int> turns{0};
    start(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto loop = TaskHandle::spawn(ex, "loop",
                                      forever(
                                          "loop",
                                          [&]() -> asio::awaitable<void> {
                                              const int n = ++turns;
                                              co_await sleep_for(1ms);
                                              // Thrown after the sleep, so the failure comes from
                                              // a resumed turn and not from the first call.
                                              if (n == 2) throw std::runtime_error("turn two failed");
                                          },
                                          1ms));
        while (turns < 5) co_await sleep_for(1ms);
        // Reached once the count is 5 or more, which shows that turns went on after the second one
        // failed. The loop has no end of its own, so without the abort ctx.run() would not return.
        loop.abort();
        co_await loop.join();
    });
    ctx.run();
    EXPECT_GE(turns, 5);
    // One line alone: neither the good turns nor the abort are logged.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR: A task failed: loop: turn two failed"});
}

}  // namespace
}  // namespace velmora::common
