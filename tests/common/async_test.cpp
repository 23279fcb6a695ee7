#include "common/async.hpp"
#include "io_threads.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::run_on_threads;

template <class F>
void spawn(asio::io_context& ctx, F f) {
    test::start(ctx, std::move(f));
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    std::vector<int> order;
    spawn(ctx, [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        // While held, five waiters queue up in a known order.
        for (int i = 0; i < 5; ++i) {
            spawn(ctx, [&, i]() -> asio::awaitable<void> {
                co_await sleep_for(std::chrono::milliseconds(i * 5));
                auto g2 = co_await m.lock();
                order.push_back(i);
                co_await sleep_for(1ms);
            });
        }
        co_await sleep_for(60ms);
    });
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreadsAndSuspensions) {
    asio::io_context ctx;
    AsyncLocked<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 200; ++i) {
        spawn(ctx, [&]() -> asio::awaitable<void> {
            auto g = co_await counter.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const int seen = *g;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            *g = seen + 1;
            inside.fetch_sub(1);
        });
    }
    run_on_threads(ctx, 4);
    EXPECT_FALSE(overlap);
    int final_value = -1;
    asio::io_context ctx2;
    spawn(ctx2, [&]() -> asio::awaitable<void> { final_value = co_await counter.load(); });
    ctx2.run();
    EXPECT_EQ(final_value, 200);
}

TEST(Interval, FirstTickAtOnceThenMissedTicksBackToBack) {
    // Bounds are loose where a loaded machine could delay a wake-up, and exact
    // where a timer cannot fire early.
    constexpr auto period = 200ms;
    asio::io_context ctx;
    std::vector<Clock::duration> at;
    spawn(ctx, [&]() -> asio::awaitable<void> {
        Interval iv(co_await asio::this_coro::executor, period);
        const auto start = Clock::now();
        co_await iv.tick();
        at.push_back(Clock::now() - start);
        // Busy for three and a half periods: the three missed ticks come at once.
        std::this_thread::sleep_for(3 * period + period / 2);
        for (int i = 0; i < 3; ++i) {
            co_await iv.tick();
            at.push_back(Clock::now() - start);
        }
        co_await iv.tick();  // the next one waits for its slot at four periods
        at.push_back(Clock::now() - start);
    });
    ctx.run();
    ASSERT_EQ(at.size(), 5u);
    EXPECT_LT(at[0], period);
    EXPECT_LT(at[3] - at[1], period / 2);  // back to back
    EXPECT_GE(at[4], 4 * period);
}

TEST(RunBlocking, RunsOffTheCallerThreadAndResumesOnIt) {
    asio::io_context ctx;
    std::thread::id caller, worker, resumed;
    int value = 0;
    spawn(ctx, [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        value = co_await run_blocking([&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        resumed = std::this_thread::get_id();
        co_await run_blocking([] {});
        bool thrown = false;
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(thrown);
    });
    ctx.run();
    EXPECT_EQ(value, 42);
    EXPECT_NE(caller, worker);
    EXPECT_EQ(caller, resumed);
}

TEST(WithTimeout, ReturnsTheResultOrNothingAndPassesErrorsAtOnce) {
    asio::io_context ctx;
    spawn(ctx, [&]() -> asio::awaitable<void> {
        auto quick = [](int v) -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            co_return v;
        };
        EXPECT_EQ(co_await with_timeout(quick(7), 1s), std::optional<int>(7));
        // A result that owns memory arrives whole (g++ 12 once freed it twice).
        auto owning = []() -> asio::awaitable<std::vector<std::string>> {
            co_await sleep_for(1ms);
            co_return std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b')};
        };
        const std::vector<std::string> want{std::string(100, 'a'), std::string(100, 'b')};
        EXPECT_EQ(co_await with_timeout(owning(), 1s), std::optional(want));

        const auto start = Clock::now();
        EXPECT_FALSE(co_await with_timeout(sleep_for(10s), 30ms));
        EXPECT_LT(Clock::now() - start, 2s);

        auto failing = []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            throw std::runtime_error("failed");
        };
        const auto t0 = Clock::now();
        EXPECT_THROW(co_await with_timeout(failing(), 10s), std::runtime_error);
        EXPECT_LT(Clock::now() - t0, 2s);
    });
    ctx.run();
}

// The caller's cancellation reaches a body running on another strand; and a
// cancellation racing the body's own end there is harmless (Asio's own
// forwarding into another executor could emit on a signal already freed).
TEST(RunOnStrand, PassesTheCallersCancellationOnAndRacesTheBodysEndSafely) {
    asio::io_context ctx;
    int raced = 0;
    spawn(ctx, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const auto start = Clock::now();
        auto long_body = run_on_strand(asio::make_strand(ex), sleep_for(10s));
        EXPECT_FALSE(co_await with_timeout(std::move(long_body), 20ms));
        EXPECT_LT(Clock::now() - start, 2s);

        for (int i = 0; i < 2000; ++i) {
            auto quick = []() -> asio::awaitable<int> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_return 1;
            };
            auto body = run_on_strand(asio::make_strand(ex), quick());
            // Deadlines around the body's own length, so that some of them
            // fire as it ends.
            auto timed = with_timeout(std::move(body), std::chrono::microseconds(i % 40));
            if (co_await std::move(timed)) ++raced;
        }
    });
    run_on_threads(ctx, 4);
    EXPECT_GT(raced, 0);
}

}  // namespace
}  // namespace velmora::common
