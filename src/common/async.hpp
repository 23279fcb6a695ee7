#pragma once
// Asynchronous building blocks shared by every long-lived task: a FIFO
// asynchronous mutex, a value guarded by one, a fixed-rate interval,
// blocking work off the runtime's threads, and a deadline helper.

#include "common/thread_pool.hpp"
#include "common/wait_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::common {

namespace asio = boost::asio;

// A mutex for coroutines: `auto guard = co_await m.lock();`. Waiters are served
// in arrival order; the guard unlocks when it goes out of scope. A wait for the
// lock can be cancelled (with_timeout, a task's abort): it then throws
// operation_aborted and leaves the mutex as it was.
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

    detail::WaitQueue waiters_;
    bool locked_ = false;  // guarded by waiters_.mutex()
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

    asio::awaitable<Guard> lock() {
        auto g = co_await mutex_.lock();
        co_return Guard(std::move(g), &value_);
    }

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

// A new strand on `ex`. On the runtime's own executor the strand is small
// enough for an any_io_executor to hold in place; a strand on the erased
// executor is held on the heap, and then every copy that tracks work (each
// asynchronous operation makes some) allocates.
inline asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// Runs `body` on `strand` and waits for it there, the caller resuming on its
// own executor. The caller's cancellation reaches `body` through a signal
// that lives as long as a forwarding of it is pending, emitted on the strand,
// where the body also completes. (Asio's own forwarding into co_spawn on
// another executor dispatches a pointer to a signal that the completion may
// already have freed.)
template <class T, class Strand>
asio::awaitable<T> run_on_strand(Strand strand, asio::awaitable<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.slot().is_connected()) {
        cs.slot().assign([signal, strand](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    auto op =
        asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    co_return co_await std::move(op);
}

// A plain asynchronous sleep.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The pool that runs blocking work (host commands, file and archive work) so
// that it never occupies the runtime's worker threads: up to one thread per
// processor, 2 to 8, each but the first ending after 30 s without work.
ElasticPool& blocking_pool();

namespace detail {

// What a blocking call gave: its value (or that it returned), or its exception.
template <class R>
struct BlockingOutcome {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// f's result. An exception thrown by `f` is rethrown in the caller. The
// caller's cancellation is not passed on: the work cannot be cancelled.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Outcome = detail::BlockingOutcome<R>;
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [&f](auto handler) {
            // Keeps the caller's context running while the work runs.
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            blocking_pool().post([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                Outcome out;
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        out.value.emplace();
                    } else {
                        out.value.emplace(f());
                    }
                } catch (...) {
                    out.error = std::current_exception();
                }
                asio::post(work, [handler = std::move(handler), out = std::move(out)]() mutable {
                    std::move(handler)(std::move(out));
                });
            });
        },
        asio::use_awaitable);
    auto outcome = co_await std::move(op);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs `op` with a deadline. Returns the result, or nothing when the deadline
// passed first (the operation is then cancelled, and waited for). An
// exception of `op` is rethrown at once, without waiting for the deadline.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
    // A struct, not a variant: operator|| would flatten a variant result.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto race = [](asio::awaitable<T> o, std::chrono::steady_clock::duration dd) -> asio::awaitable<std::optional<T>> {
        using namespace asio::experimental::awaitable_operators;
        auto guarded = [](asio::awaitable<T> inner) -> asio::awaitable<Outcome> {
            try {
                // The result is named before it goes into the braces (the
                // g++ 12 rule, README; a lock guard would unlock twice).
                auto v = co_await std::move(inner);
                co_return Outcome{std::move(v), nullptr};
            } catch (...) {
                co_return Outcome{std::nullopt, std::current_exception()};
            }
        };
        asio::steady_timer timer(co_await asio::this_coro::executor, dd);
        auto r = co_await (guarded(std::move(o)) || timer.async_wait(asio::use_awaitable));
        if (r.index() != 0) co_return std::nullopt;
        auto& out = std::get<0>(r);
        if (out.error) std::rethrow_exception(out.error);
        co_return std::move(out.value);
    };
    // Both sides of the race run on one strand: the loser's cancellation must
    // never run on one thread while its own completion runs on another.
    auto strand = new_strand(co_await asio::this_coro::executor);
    auto raced = race(std::move(op), d);
    co_return co_await run_on_strand(strand, std::move(raced));
}

// The same for operations without a result: true when it finished in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

}  // namespace velmora::common
