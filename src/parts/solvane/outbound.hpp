#pragma once
// The outbound queue of one Solvane connection: the producer message texts
// that request tasks hand to the connection's writer, and the writer's own
// signals (its keep-alive tick, the producer socket's events), merged into
// the one queue the writer waits on.

#include "common/websocket.hpp"
#include "common/inbox.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace velmora::parts::solvane {

struct WriterTick {};
using WriterSignal = std::variant<WriterTick, common::ws::Event>;
using OutboundQueue = common::Inbox<WriterSignal, std::string>;
using OutboundSender = OutboundQueue::Sender;

// At most this many texts, and this many bytes of them, wait for the writer;
// a request task waits for room.
inline constexpr std::size_t kOutboundMessages = 64;
inline constexpr std::size_t kOutboundBytes = 64 * 1024 * 1024;

inline std::shared_ptr<OutboundQueue> make_outbound_queue() {
    return OutboundQueue::make({.max_control = 16, .max_data = kOutboundMessages, .max_data_bytes = kOutboundBytes},
                               [](const std::string& text) { return text.size(); });
}

}  // namespace velmora::parts::solvane
