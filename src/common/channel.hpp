#pragma once
// Ways for tasks to hand each other work and news without polling:
// - Channel<T>: a bounded queue. A sender waits for room, so nothing is ever
//   dropped; after close() senders are refused and receivers still drain what
//   was queued.
// - Watch<T>: the latest value of something, with a wait for the next change
//   or for a value that satisfies a condition.
// Both are shared by std::shared_ptr between the tasks that use them. Waits can
// be cancelled (with_timeout, a task's abort). A receive must not be raced
// against another wait with `||`: the loser's message would be lost. Merge
// the sources into one channel instead.

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::common {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Queues `value` once there is room. False when the channel is closed,
    // before or during the wait; the value is then dropped.
    boost::asio::awaitable<bool> send(T value) {
        for (;;) {
            auto room = q_.wait([this] { return closed_ || items_.size() < capacity_; }, kSender);
            co_await std::move(room);
            {
                std::lock_guard lk(q_.mutex());
                if (closed_) co_return false;
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(value));
                    q_.wake_one(kReceiver);
                    co_return true;
                }
            }
        }
    }

    // Queues `value` when there is room now; false (value untouched) when full
    // or closed.
    bool try_send(T& value) {
        std::lock_guard lk(q_.mutex());
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        q_.wake_one(kReceiver);
        return true;
    }

    // The oldest value; none once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto ready = q_.wait([this] { return closed_ || !items_.empty(); }, kReceiver);
            co_await std::move(ready);
            std::lock_guard lk(q_.mutex());
            if (auto v = take()) co_return v;
            if (closed_) co_return std::nullopt;
        }
    }

    std::optional<T> try_receive() {
        std::lock_guard lk(q_.mutex());
        return take();
    }

    // Refuses further sends and wakes every waiter. Queued values stay
    // receivable.
    void close() {
        std::lock_guard lk(q_.mutex());
        closed_ = true;
        q_.wake_all(kSender);
        q_.wake_all(kReceiver);
    }

    std::size_t size() const {
        std::lock_guard lk(q_.mutex());
        return items_.size();
    }

private:
    static constexpr int kSender = 0;
    static constexpr int kReceiver = 1;

    // With the mutex held.
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        q_.wake_one(kSender);
        // Another receiver may find the next value without a new send.
        if (!items_.empty()) q_.wake_one(kReceiver);
        return v;
    }

    detail::WaitQueue q_;
    const std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
};

template <class T>
class Watch {
public:
    explicit Watch(T initial) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lk(q_.mutex());
        return value_;
    }

    // The number of set() calls so far; pass it to changed().
    std::uint64_t version() const {
        std::lock_guard lk(q_.mutex());
        return version_;
    }

    // Stores `value` and wakes every waiter, even when the value is the same.
    void set(T value) {
        std::lock_guard lk(q_.mutex());
        value_ = std::move(value);
        ++version_;
        q_.wake_all();
    }

    // Waits until a set() after version `seen`, moves `seen` to the current
    // version and returns the current value. Changes in between are not
    // queued: a waiter sees the latest value.
    boost::asio::awaitable<T> changed(std::uint64_t& seen) {
        auto newer = q_.wait([this, &seen] { return version_ != seen; });
        co_await std::move(newer);
        std::lock_guard lk(q_.mutex());
        seen = version_;
        co_return value_;
    }

    // Waits until the value satisfies `pred` (at once when it does already)
    // and returns it.
    template <class Pred>
    boost::asio::awaitable<T> wait_for(Pred pred) {
        for (;;) {
            auto ready = q_.wait([this, &pred] { return pred(std::as_const(value_)); });
            co_await std::move(ready);
            std::lock_guard lk(q_.mutex());
            if (pred(std::as_const(value_))) co_return value_;
        }
    }

private:
    detail::WaitQueue q_;
    T value_;
    std::uint64_t version_ = 0;
};

}  // namespace velmora::common
