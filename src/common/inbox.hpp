#pragma once
// The one queue a loop waits on: it merges what would otherwise be several
// waits (a socket's events, a keep-alive tick, a partner task's end, messages
// to move) so that the loop never races two receives.
//
// Two sides:
// - control: few and small signals (ticks, notices, a socket's events),
//   posted by the loop's helper tasks; bounded by count;
// - data: what the loop exists to move, sent through Sender handles; bounded
//   by count and by bytes. Once the last Sender is gone and the data side is
//   empty, receive() returns Closed.
// When both sides hold something, receive() picks one at random, so neither
// starves the other. close() is the receiver leaving: queued items are
// dropped and every later post or send is refused.
//
// Shared by std::shared_ptr (make()). Waits honour cancellation.

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

namespace velmora::common {

template <class Control, class Data>
class Inbox : public std::enable_shared_from_this<Inbox<Control, Data>> {
public:
    struct Limits {
        std::size_t max_control = 16;
        std::size_t max_data = 64;
        // A single item larger than this still goes in when the data side is empty.
        std::size_t max_data_bytes = std::numeric_limits<std::size_t>::max();
    };
    // The byte size of a data item; empty: 0.
    using SizeOf = std::function<std::size_t(const Data&)>;

    struct Closed {};
    // index 0: control, 1: data, 2: closed.
    using Item = std::variant<Control, Data, Closed>;

    static std::shared_ptr<Inbox> make(Limits limits, SizeOf size_of = {}) {
        return std::shared_ptr<Inbox>(new Inbox(limits, std::move(size_of)));
    }

    // A handle that sends data. Copies count as senders of their own.
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : in_(o.in_) {
            if (in_) in_->add_sender();
        }
        Sender(Sender&& o) noexcept : in_(std::move(o.in_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(in_, o.in_);
            return *this;
        }
        ~Sender() {
            if (in_) in_->drop_sender();
        }

        // Queues `d` once there is room; false (and `d` dropped) when the
        // receiver has left, before or during the wait.
        boost::asio::awaitable<bool> send(Data d) const { return in_->send(std::move(d)); }
        // The same, but `d` is left as it was when refused (the caller keeps
        // it and may hand it elsewhere). `d` must outlive the wait.
        boost::asio::awaitable<bool> offer(Data& d) const { return in_->offer(d); }
        bool valid() const { return in_ != nullptr; }

    private:
        friend class Inbox;
        explicit Sender(std::shared_ptr<Inbox> in) : in_(std::move(in)) { in_->add_sender(); }
        std::shared_ptr<Inbox> in_;
    };

    Sender sender() { return Sender(this->shared_from_this()); }

    // Queues a control signal once there is room; false when the receiver has left.
    boost::asio::awaitable<bool> post(Control c) {
        for (;;) {
            auto room = q_.wait([this] { return closed_ || control_.size() < limits_.max_control; }, kPoster);
            co_await std::move(room);
            std::lock_guard lk(q_.mutex());
            if (closed_) co_return false;
            if (control_.size() < limits_.max_control) {
                control_.push_back(std::move(c));
                q_.wake_one(kReceiver);
                co_return true;
            }
        }
    }

    // The next item; Closed once no sender is left and the data side is empty
    // (or after close()).
    boost::asio::awaitable<Item> receive() {
        for (;;) {
            auto ready =
                q_.wait([this] { return closed_ || senders_ == 0 || !control_.empty() || !data_.empty(); }, kReceiver);
            co_await std::move(ready);
            std::lock_guard lk(q_.mutex());
            const bool control = !control_.empty();
            const bool data = !data_.empty();
            if (control && (!data || coin())) {
                Item item(std::in_place_index<0>, std::move(control_.front()));
                control_.pop_front();
                q_.wake_one(kPoster);
                co_return item;
            }
            if (data) {
                Item item(std::in_place_index<1>, std::move(data_.front()));
                data_.pop_front();
                bytes_ -= size_of(std::get<1>(item));
                // A waiting sender may need more room than one item freed:
                // each looks again.
                q_.wake_all(kSender);
                co_return item;
            }
            if (closed_ || senders_ == 0) co_return Item(std::in_place_index<2>);
        }
    }

    // The oldest control signal when one is queued now; never waits.
    std::optional<Control> try_receive_control() {
        std::lock_guard lk(q_.mutex());
        if (control_.empty()) return std::nullopt;
        std::optional<Control> c(std::move(control_.front()));
        control_.pop_front();
        q_.wake_one(kPoster);
        return c;
    }

    // The oldest data item when one is queued now; never waits.
    std::optional<Data> try_receive_data() {
        std::lock_guard lk(q_.mutex());
        if (data_.empty()) return std::nullopt;
        std::optional<Data> d(std::move(data_.front()));
        data_.pop_front();
        bytes_ -= size_of(*d);
        q_.wake_all(kSender);
        return d;
    }

    // The receiver leaves: posts and sends are refused from now on; the data
    // that was queued is returned, the control signals are dropped.
    std::deque<Data> close() {
        std::deque<Control> control;
        std::deque<Data> data;
        {
            std::lock_guard lk(q_.mutex());
            closed_ = true;
            control.swap(control_);
            data.swap(data_);
            bytes_ = 0;
            q_.wake_all(kPoster);
            q_.wake_all(kSender);
            q_.wake_all(kReceiver);
        }
        return data;
    }

    bool closed() const {
        std::lock_guard lk(q_.mutex());
        return closed_;
    }

private:
    static constexpr int kReceiver = 0;
    static constexpr int kSender = 1;
    static constexpr int kPoster = 2;

    Inbox(Limits limits, SizeOf size_of) : limits_(limits), size_of_(std::move(size_of)) {}

    std::size_t size_of(const Data& d) const { return size_of_ ? size_of_(d) : 0; }

    // With the mutex held.
    bool has_room(std::size_t size) const {
        return data_.size() < limits_.max_data && (data_.empty() || bytes_ + size <= limits_.max_data_bytes);
    }

    static bool coin() {
        thread_local std::minstd_rand rng{std::random_device{}()};
        return (rng() & 1U) != 0;
    }

    boost::asio::awaitable<bool> send(Data d) { co_return co_await offer(d); }

    boost::asio::awaitable<bool> offer(Data& d) {
        const std::size_t size = size_of(d);
        for (;;) {
            auto room = q_.wait([this, size] { return closed_ || has_room(size); }, kSender);
            co_await std::move(room);
            std::lock_guard lk(q_.mutex());
            if (closed_) co_return false;
            if (has_room(size)) {
                data_.push_back(std::move(d));
                bytes_ += size;
                q_.wake_one(kReceiver);
                co_return true;
            }
        }
    }

    void add_sender() {
        std::lock_guard lk(q_.mutex());
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lk(q_.mutex());
        if (--senders_ == 0) q_.wake_all(kReceiver);
    }

    detail::WaitQueue q_;
    const Limits limits_;
    const SizeOf size_of_;
    // Guarded by q_.mutex().
    std::deque<Control> control_;
    std::deque<Data> data_;
    std::size_t bytes_ = 0;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

}  // namespace velmora::common
