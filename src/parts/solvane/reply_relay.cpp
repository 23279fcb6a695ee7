/*
 * Routes a finished reply to the outbound queue of the connection now attached, or stores it until
 * the next attach collects it. Request tasks and writers share this state, so the mutex guards
 * each access to it and is released before any wait on a queue.
 */
#include "parts/solvane/reply_relay.hpp"

#include "common/log.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace velmora::parts::solvane {
namespace {

constexpr log::Target kLog{"velmora::parts::solvane"};

}  // namespace

void ReplyRelay::drop(const Outgoing& reply, std::string_view why) {
    kLog.warn("Solvane tunnel: dropped the reply for {}: {}", tunnel::printable(reply.request_id), why);
}

std::deque<Outgoing> ReplyRelay::attach(std::shared_ptr<OutboundQueue> outbound) {
    std::deque<Outgoing> kept;
    {
        std::lock_guard lk(mu_);
        current_ = std::move(outbound);
        kept.swap(kept_);
        kept_bytes_ = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    std::deque<Outgoing> fresh;
    for (auto& reply : kept) {
        // Age counts from when the reply was made, not from when it was kept; one exactly keep_
        // old still goes out.
        if (now - reply.made > keep_)
            drop(reply, fmt::format("it waited longer than {}s for a connection",
                                    std::chrono::duration_cast<std::chrono::seconds>(keep_).count()));
        else fresh.push_back(std::move(reply));
    }
    return fresh;
}

void ReplyRelay::detach(const OutboundQueue* outbound) {
    std::lock_guard lk(mu_);
    // A late detach from an old connection leaves a newer queue in place.
    if (current_.get() == outbound) current_.reset();
}

boost::asio::awaitable<void> ReplyRelay::deliver(Outgoing reply) {
    for (;;) {
        std::shared_ptr<OutboundQueue> to;
        {
            std::lock_guard lk(mu_);
            to = current_;
        }
        if (!to) {
            keep(std::move(reply));
            co_return;
        }
        const auto sender = to->sender();
        // A refused offer must leave the reply intact, because the next round uses it again.
        if (co_await sender.offer(reply)) co_return;
        // That writer has ended since.
        detach(to.get());
    }
}

void ReplyRelay::keep(Outgoing reply) {
    {
        std::lock_guard lk(mu_);
        // With a limit of 100 and 60 bytes kept, 40 more fit but 41 are dropped; older replies are
        // not evicted.
        if (kept_bytes_ + reply.text.size() <= max_bytes_) {
            kLog.debug("Solvane tunnel: keeping the reply for {} for the next connection",
                       tunnel::printable(reply.request_id));
            kept_bytes_ += reply.text.size();
            kept_.push_back(std::move(reply));
            return;
        }
    }
    drop(reply, "the replies waiting for a connection fill the budget");
}

}  // namespace velmora::parts::solvane
