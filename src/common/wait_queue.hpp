#pragma once
// The waiting part of the agent's asynchronous primitives (mutex, channel,
// watch value, task handle): coroutines queue up until their owner wakes them.
// A wait honours cancellation (a deadline of with_timeout, a task's abort): the
// waiter leaves the queue at once and its co_await throws operation_aborted.
//
// The owner guards its own state with mutex() and calls wake_one()/wake_all()
// with it held. Waiters carry a kind, so that one queue can serve two sides
// (senders and receivers of a channel) under one mutex.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::common::detail {

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    std::mutex& mutex() const { return s_->mu; }

    // Returns at once when `ready()` holds; otherwise waits until woken. With
    // the mutex held, `ready` is asked once before the first suspension and
    // again just before the waiter is queued, so no wake-up is missed. A woken
    // waiter is not asked again: the waker may hand it something (the lock of
    // a mutex), or the caller checks again itself.
    template <class Ready>
    boost::asio::awaitable<void> wait(Ready ready, int kind = 0) {
        {
            std::lock_guard lk(s_->mu);
            if (ready()) co_return;
        }
        auto ex = co_await boost::asio::this_coro::executor;
        // The initiation, a closure holding an executor, is named before the
        // co_await (the g++ 12 rule, README): made inside it, the strand's
        // executor would be released twice.
        auto initiation = [this, &ready, ex, kind](auto handler) {
            // Type-erasing the handler takes over its cancellation slot:
            // the canceller goes into the erased handler's slot instead.
            Handler h(std::move(handler));
            std::unique_lock lk(s_->mu);
            if (ready()) {
                lk.unlock();
                boost::asio::post(ex, Completion{std::move(h), {}});
                return;
            }
            const std::uint64_t id = ++s_->next_id;
            // Installed before the waiter can be woken: the slot belongs to
            // the waiting coroutine until its wait completes.
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.template emplace<Canceller>(std::weak_ptr<Shared>(s_), id);
            s_->waiters.push_back(Waiter{id, kind, ex, std::move(h)});
        };
        auto woken = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
            std::move(initiation), boost::asio::use_awaitable);
        co_await std::move(woken);
    }

    // With mutex() held: completes the oldest waiter of `kind`. False when
    // there is none.
    bool wake_one(int kind = 0) {
        for (auto it = s_->waiters.begin(); it != s_->waiters.end(); ++it) {
            if (it->kind != kind) continue;
            auto w = std::move(*it);
            s_->waiters.erase(it);
            complete(std::move(w), {});
            return true;
        }
        return false;
    }

    // With mutex() held: completes every waiter of `kind`.
    void wake_all(int kind = 0) {
        while (wake_one(kind)) {
        }
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    // A handler bound to its result. Explicitly move-only: a lambda holding
    // the handler would look copyable through the erased handler's converting
    // constructor, and copying it would recurse.
    struct Completion {
        Handler handler;
        boost::system::error_code ec;
        Completion(Handler h, boost::system::error_code e) : handler(std::move(h)), ec(e) {}
        Completion(Completion&&) = default;
        Completion(const Completion&) = delete;
        void operator()() { std::move(handler)(ec); }
    };
    struct Waiter {
        std::uint64_t id;
        int kind;
        boost::asio::any_io_executor executor;
        Handler handler;
    };
    // Shared with the cancellation handlers, which may outlive a wait (the
    // slot keeps its handler until the coroutine's next operation replaces it)
    // and even the owner.
    struct Shared {
        std::mutex mu;
        // A list: erasing from its middle assigns no element, and moving
        // Asio 1.81's erased handler by assignment recurses without end.
        std::list<Waiter> waiters;
        std::uint64_t next_id = 0;
    };

    static void complete(Waiter w, boost::system::error_code ec) {
        // Never inline: the waiter resumes on its own executor, after the
        // waker has released the mutex.
        boost::asio::post(w.executor, Completion{std::move(w.handler), ec});
    }

    struct Canceller {
        std::weak_ptr<Shared> shared;
        std::uint64_t id;
        Canceller(std::weak_ptr<Shared> s, std::uint64_t i) : shared(std::move(s)), id(i) {}
        void operator()(boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto s = shared.lock();
            if (!s) return;
            std::lock_guard lk(s->mu);
            for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->id != id) continue;
                auto w = std::move(*it);
                s->waiters.erase(it);
                complete(std::move(w), boost::asio::error::operation_aborted);
                return;
            }
            // Already woken: the wait completes normally, and whatever it was
            // handed (a mutex's lock) goes back through its guard.
        }
    };

    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace velmora::common::detail
