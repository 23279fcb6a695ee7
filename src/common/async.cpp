#include "common/async.hpp"

#include <algorithm>
#include <thread>

namespace velmora::common {

bool AsyncMutex::try_acquire() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_acquire()) co_return Guard(this);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex](auto handler) {
            std::unique_lock lk(mu_);
            if (!locked_) {
                // Released between the first attempt and now.
                locked_ = true;
                lk.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            waiters_.push_back(Waiter{ex, asio::any_completion_handler<void()>(std::move(handler))});
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the oldest waiter: the mutex stays locked.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    asio::post(next.executor, std::move(next.handler));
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

asio::thread_pool& blocking_pool() {
    // Never destroyed: detached tasks may still use it while the process ends.
    static auto* pool = new asio::thread_pool(
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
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
