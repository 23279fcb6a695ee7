#include "common/async.hpp"

#include <algorithm>
#include <thread>

namespace velmora::common {

bool AsyncMutex::try_acquire() {
    std::lock_guard lk(waiters_.mutex());
    if (locked_) return false;
    locked_ = true;
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A woken waiter owns the lock already: unlock() hands it over.
    auto acquired = waiters_.wait([this] { return !std::exchange(locked_, true); });
    co_await std::move(acquired);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::lock_guard lk(waiters_.mutex());
    // Ownership passes straight to the oldest waiter: the mutex stays locked.
    if (!waiters_.wake_one()) locked_ = false;
}

Interval::Interval(asio::any_io_executor ex, clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(clock::now()) {}

asio::awaitable<void> Interval::tick() {
    if (clock::now() < next_) {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    next_ += period_;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

ElasticPool& blocking_pool() {
    // Never destroyed: detached tasks may still use it while the process ends.
    static auto* pool =
        new ElasticPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8), std::chrono::seconds(30));
    return *pool;
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
    auto wrapped = [](asio::awaitable<void> o) -> asio::awaitable<bool> {
        co_await std::move(o);
        co_return true;
    };
    co_return (co_await with_timeout(wrapped(std::move(op)), d)).has_value();
}

}  // namespace velmora::common
