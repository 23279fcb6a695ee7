#pragma once
// How many forwarded requests of one connection run at once: a request task
// takes a slot before it starts and gives it back when it ends; later ones
// wait, in arrival order.

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::parts::solvane {

class RequestSlots : public std::enable_shared_from_this<RequestSlots> {
public:
    // Gives its slot back when it goes.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<RequestSlots> s) : s_(std::move(s)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (s_) s_->release();
        }

    private:
        std::shared_ptr<RequestSlots> s_;
    };

    static std::shared_ptr<RequestSlots> make(std::size_t slots) {
        return std::shared_ptr<RequestSlots>(new RequestSlots(slots == 0 ? 1 : slots));
    }

    boost::asio::awaitable<Slot> acquire() {
        // A woken waiter owns the slot already: release() hands it over.
        auto taken = q_.wait([this] {
            if (free_ == 0) return false;
            --free_;
            return true;
        });
        co_await std::move(taken);
        co_return Slot(shared_from_this());
    }

    std::size_t free() const {
        std::lock_guard lk(q_.mutex());
        return free_;
    }

private:
    explicit RequestSlots(std::size_t slots) : free_(slots) {}

    void release() {
        std::lock_guard lk(q_.mutex());
        // The slot passes straight to the oldest waiter.
        if (!q_.wake_one()) ++free_;
    }

    common::detail::WaitQueue q_;
    std::size_t free_;  // guarded by q_.mutex()
};

}  // namespace velmora::parts::solvane
