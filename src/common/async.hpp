#pragma once
// Asynchronous building blocks shared by every long-lived task: a FIFO
// asynchronous mutex, a value guarded by one, a fixed-rate interval,
// blocking work off the runtime's threads, and a deadline helper.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::common {

namespace asio = boost::asio;

// A mutex for coroutines: `auto guard = co_await m.lock();`. Waiters are served
// in arrival order; the guard unlocks when it goes out of scope. A wait for the
// lock cannot be cancelled.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    friend class Guard;
    void unlock();
    bool try_acquire();

    std::mutex mu_;
    bool locked_ = false;
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> handler;
    };
    std::deque<Waiter> waiters_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncLocked {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    explicit AsyncLocked(T value) : value_(std::move(value)) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

    // Lock, read, unlock.
    asio::awaitable<T> load() { co_return *(co_await lock()); }
    // Lock, write, unlock.
    asio::awaitable<void> store(T v) { *(co_await lock()) = std::move(v); }

private:
    AsyncMutex mutex_;
    T value_;
};

// A fixed-rate ticker: the first tick completes at once, later ticks at the
// start time plus whole periods. Ticks missed while the caller was busy
// complete back to back until the schedule is caught up.
class Interval {
public:
    using clock = std::chrono::steady_clock;

    Interval(asio::any_io_executor ex, clock::duration period);
    asio::awaitable<void> tick();

private:
    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
};

// A plain asynchronous sleep.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The small pool that runs blocking work (host commands, file and archive work)
// so that it never occupies the runtime's worker threads.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// f's result. An exception thrown by `f` is rethrown in the caller.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The coroutine bodies are named locals, never temporaries inside the
    // co_await expression: g++ 12 destroys such a temporary twice.
    if constexpr (std::is_void_v<R>) {
        auto body = [f = std::move(f)]() mutable -> asio::awaitable<void> {
            f();
            co_return;
        };
        auto op = asio::co_spawn(blocking_pool(), std::move(body), asio::use_awaitable);
        co_await std::move(op);
    } else {
        // co_spawn needs a default-constructible result; R need not be one.
        auto body = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> { co_return f(); };
        auto op = asio::co_spawn(blocking_pool(), std::move(body), asio::use_awaitable);
        auto r = co_await std::move(op);
        co_return std::move(*r);
    }
}

// Runs `op` with a deadline. Returns the result, or nothing when the deadline
// passed first (the operation is then cancelled). An exception of `op` is
// rethrown at once, without waiting for the deadline.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    // A struct, not a variant: operator|| would flatten a variant result.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto guarded = [](asio::awaitable<T> o) -> asio::awaitable<Outcome> {
        try {
            // The result is a named local: g++ 12 destroys the result of a
            // co_await inside a braced initialiser twice.
            auto value = co_await std::move(o);
            co_return Outcome{std::move(value), nullptr};
        } catch (...) {
            co_return Outcome{std::nullopt, std::current_exception()};
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (guarded(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return std::nullopt;
    auto& out = std::get<0>(r);
    if (out.error) std::rethrow_exception(out.error);
    co_return std::move(out.value);
}

// The same for operations without a result: true when it finished in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

}  // namespace velmora::common
