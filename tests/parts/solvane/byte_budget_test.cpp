#include "parts/solvane/byte_budget.hpp"

#include "common/async.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Lease = ByteBudget::Lease;

// The lease, or none when taking it still waited after 50 ms.
asio::awaitable<std::optional<Lease>> take(ByteBudget& b, std::size_t n) {
    auto op = b.acquire(n);
    auto timed = common::with_timeout(std::move(op), 50ms);
    co_return co_await std::move(timed);
}
// Whether growing to `n` was done within 50 ms.
asio::awaitable<bool> grew(Lease& l, std::size_t n) {
    auto op = l.grow(n);
    auto timed = common::with_timeout(std::move(op), 50ms);
    co_return co_await std::move(timed);
}

TEST(ByteBudget, NewWorkWaitsForRoomAndWorkLargerThanTheBudgetRunsAlone) {
    test::run_async([]() -> asio::awaitable<void> {
        auto budget = ByteBudget::make(100);
        auto a = co_await take(*budget, 60);
        EXPECT_TRUE(a);
        EXPECT_FALSE(co_await take(*budget, 50));
        EXPECT_FALSE(co_await take(*budget, 150));
        a.reset();
        // Nothing held: the large one is let in, and nothing more beside it.
        auto big = co_await take(*budget, 150);
        EXPECT_TRUE(big);
        EXPECT_FALSE(co_await take(*budget, 1));
        big.reset();
        EXPECT_EQ(budget->used(), 0u);
        EXPECT_EQ(budget->peak(), 150u);
    }());
}

TEST(ByteBudget, TheOldestReplyBeingBuiltGrowsWhileTheOthersWait) {
    test::run_async([]() -> asio::awaitable<void> {
        auto budget = ByteBudget::make(100);
        auto first = std::move(*co_await take(*budget, 10));
        auto second = std::move(*co_await take(*budget, 10));
        auto filler = std::move(*co_await take(*budget, 80));
        first.start_reply();
        second.start_reply();
        // The budget is spent: the younger reply waits, the oldest goes on,
        // so that replies cannot hold each other up for ever.
        EXPECT_FALSE(co_await grew(second, 40));
        EXPECT_TRUE(co_await grew(first, 40));
        EXPECT_EQ(budget->used(), 130u);
        first.end_reply();
        EXPECT_TRUE(co_await grew(second, 40));
        // Giving back lets new work in again once it fits.
        second.set(5);
        first.reset();
        filler.reset();
        EXPECT_EQ(budget->used(), 5u);
        EXPECT_TRUE(co_await take(*budget, 95));
    }());
}

}  // namespace
}  // namespace velmora::parts::solvane
