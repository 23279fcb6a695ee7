#pragma once
// The outbound queue of one Solvane connection: the replies that request
// tasks hand to the connection's writer, and the writer's own signals (its
// keep-alive tick, the producer socket's events), merged into the one queue
// the writer waits on.

#include "common/inbox.hpp"
#include "common/websocket.hpp"
#include "parts/solvane/byte_budget.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace velmora::parts::solvane {

struct WriterTick {};
using WriterSignal = std::variant<WriterTick, common::ws::Event>;

// A reply on its way to a producer.
struct Outgoing {
    std::string text;  // the producer message
    std::string request_id;
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
    ByteBudget::Lease held;  // the budget's share that the text takes
};

using OutboundQueue = common::Inbox<WriterSignal, Outgoing>;
using OutboundSender = OutboundQueue::Sender;

// At most this many replies, and this many bytes of them, wait for the
// writer; a request task waits for room.
inline constexpr std::size_t kOutboundMessages = 64;
inline constexpr std::size_t kOutboundBytes = 64 * 1024 * 1024;

inline std::shared_ptr<OutboundQueue> make_outbound_queue() {
    return OutboundQueue::make({.max_control = 16, .max_data = kOutboundMessages, .max_data_bytes = kOutboundBytes},
                               [](const Outgoing& o) { return o.text.size(); });
}

}  // namespace velmora::parts::solvane
