#pragma once
// Where a reply goes when the writer of its own connection has ended: the
// cloud matches replies by request id, so the writer of the connection open
// now takes it; with none open, it is kept for the next one, for a while.
// A reply that cannot be delivered is logged at warn level with its id.
//
// Shared by std::shared_ptr by the tunnel, its writers and its request tasks.

#include "parts/solvane/outbound.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace velmora::parts::solvane {

class ReplyRelay {
public:
    // Replies wait at most `keep` for a connection, and at most `max_bytes`
    // of them together.
    ReplyRelay(std::chrono::steady_clock::duration keep, std::size_t max_bytes) : keep_(keep), max_bytes_(max_bytes) {}

    // A connection's writer starts with `outbound`: later replies go there.
    // Returns the replies kept for it (those too old are dropped), for it to
    // write before anything else.
    std::deque<Outgoing> attach(std::shared_ptr<OutboundQueue> outbound);
    // That connection is over: its writer takes no more replies from here.
    void detach(const OutboundQueue* outbound);

    // Hands `reply` to the open connection's writer, or keeps it.
    boost::asio::awaitable<void> deliver(Outgoing reply);

    // Logs that `reply` is lost and why.
    static void drop(const Outgoing& reply, std::string_view why);

private:
    void keep(Outgoing reply);

    const std::chrono::steady_clock::duration keep_;
    const std::size_t max_bytes_;
    std::mutex mu_;
    std::shared_ptr<OutboundQueue> current_;  // guarded by mu_
    std::deque<Outgoing> kept_;               // guarded by mu_, oldest first
    std::size_t kept_bytes_ = 0;              // guarded by mu_
};

}  // namespace velmora::parts::solvane
