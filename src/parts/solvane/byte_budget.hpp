#pragma once
// The tunnel's memory budget, in bytes: what request bodies waiting or
// running and replies being built or queued hold together.
//
// - New work waits for room (acquire): the consumer is not read meanwhile,
//   so the queue keeps what has not been taken. Work larger than the whole
//   budget is let in when nothing else is held, and then runs alone.
// - A reply being built takes room before each read of its body (grow), so
//   a target's answer waits while the budget is spent. The oldest reply
//   being built never waits: some reply always finishes and frees its room,
//   so replies cannot hold each other up for ever.
// Shared by std::shared_ptr (make()); usable from any thread.

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace velmora::parts::solvane {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    inline static constexpr std::size_t kDefaultLimit = 64 * 1024 * 1024;

    // A share of the budget; given back when it goes. An empty lease (no
    // budget) charges nothing and never waits.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept
            : b_(std::move(o.b_)), bytes_(std::exchange(o.bytes_, 0)), reply_(std::exchange(o.reply_, 0)) {}
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                reset();
                b_ = std::move(o.b_);
                bytes_ = std::exchange(o.bytes_, 0);
                reply_ = std::exchange(o.reply_, 0);
            }
            return *this;
        }
        ~Lease() { reset(); }

        std::size_t bytes() const { return bytes_; }

        // Holds `n` bytes from now on, at once: more without waiting, fewer
        // giving the rest back.
        void set(std::size_t n) {
            if (!b_ || n == bytes_) return;
            b_->change(bytes_, n);
            bytes_ = n;
        }

        // This lease builds a reply from now on: its grow() calls are ordered
        // by this moment.
        void start_reply() {
            if (b_ && reply_ == 0) reply_ = b_->start_reply();
        }
        // The reply is whole: others no longer wait behind it.
        void end_reply() {
            if (b_ && reply_ != 0) b_->end_reply(std::exchange(reply_, 0));
        }

        // Holds at least `n` bytes, waiting for the room that this takes
        // (not when this is the oldest reply being built).
        boost::asio::awaitable<void> grow(std::size_t n) {
            if (try_grow(n)) co_return;
            co_await b_->grow(bytes_, n, reply_);
            bytes_ = n;
        }
        // grow() when it needs no wait: false, holding what it held, when
        // it would wait.
        bool try_grow(std::size_t n) {
            if (!b_ || n <= bytes_) return true;
            if (!b_->try_grow(bytes_, n, reply_)) return false;
            bytes_ = n;
            return true;
        }

        void reset() {
            if (!b_) return;
            end_reply();
            if (bytes_ > 0) b_->change(bytes_, 0);
            bytes_ = 0;
            b_.reset();
        }

    private:
        friend class ByteBudget;
        Lease(std::shared_ptr<ByteBudget> b, std::size_t n) : b_(std::move(b)), bytes_(n) {}
        std::shared_ptr<ByteBudget> b_;
        std::size_t bytes_ = 0;
        std::uint64_t reply_ = 0;  // 0: not building a reply
    };

    static std::shared_ptr<ByteBudget> make(std::size_t limit = kDefaultLimit) {
        return std::shared_ptr<ByteBudget>(new ByteBudget(limit));
    }

    // Waits until `n` more bytes fit (or nothing at all is held), then
    // charges them.
    boost::asio::awaitable<Lease> acquire(std::size_t n) {
        {
            // Most often there is room: no wait is set up.
            std::lock_guard lk(q_.mutex());
            if (fits(n)) {
                add(n);
                co_return Lease(shared_from_this(), n);
            }
        }
        for (;;) {
            auto room = q_.wait([this, n] { return fits(n); });
            co_await std::move(room);
            std::lock_guard lk(q_.mutex());
            if (fits(n)) {
                add(n);
                co_return Lease(shared_from_this(), n);
            }
        }
    }

    std::size_t limit() const { return limit_; }
    std::size_t used() const {
        std::lock_guard lk(q_.mutex());
        return used_;
    }
    // The most that was ever held at once.
    std::size_t peak() const {
        std::lock_guard lk(q_.mutex());
        return peak_;
    }

private:
    explicit ByteBudget(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    // With the mutex held.
    bool fits(std::size_t n) const { return used_ == 0 || (used_ < limit_ && n <= limit_ - used_); }
    void add(std::size_t n) {
        used_ += n;
        peak_ = std::max(peak_, used_);
    }

    void change(std::size_t from, std::size_t to) {
        std::lock_guard lk(q_.mutex());
        used_ = used_ - from + to;
        peak_ = std::max(peak_, used_);
        // Whoever waits looks again: room for one may be room for several.
        if (to < from) q_.wake_all();
    }

    // With the mutex held: whether a holder of `from` bytes may hold `to`
    // now. The holder's own bytes count as nothing held by others.
    bool may_grow(std::size_t from, std::size_t to, std::uint64_t reply) const {
        const std::size_t more = to - from;
        return used_ == from || (used_ < limit_ && more <= limit_ - used_) ||
               (reply != 0 && !replies_.empty() && *replies_.begin() == reply);
    }
    bool try_grow(std::size_t from, std::size_t to, std::uint64_t reply) {
        std::lock_guard lk(q_.mutex());
        if (!may_grow(from, to, reply)) return false;
        add(to - from);
        return true;
    }
    boost::asio::awaitable<void> grow(std::size_t from, std::size_t to, std::uint64_t reply) {
        const auto ready = [this, from, to, reply] { return may_grow(from, to, reply); };
        for (;;) {
            co_await q_.wait(ready);
            std::lock_guard lk(q_.mutex());
            if (ready()) {
                add(to - from);
                co_return;
            }
        }
    }

    std::uint64_t start_reply() {
        std::lock_guard lk(q_.mutex());
        const std::uint64_t id = ++next_reply_;
        replies_.insert(id);
        return id;
    }
    void end_reply(std::uint64_t id) {
        std::lock_guard lk(q_.mutex());
        replies_.erase(id);
        // The next oldest reply may go on now.
        q_.wake_all();
    }

    common::detail::WaitQueue q_;
    const std::size_t limit_;
    // Guarded by q_.mutex().
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t next_reply_ = 0;
    std::set<std::uint64_t> replies_;  // the replies being built, oldest first
};

}  // namespace velmora::parts::solvane
