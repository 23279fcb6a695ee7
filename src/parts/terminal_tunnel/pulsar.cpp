#include "parts/terminal_tunnel/pulsar.hpp"

#include "common/base64.hpp"
#include "parts/message_queue.hpp"

namespace velmora::parts::terminal_tunnel {

namespace base64 = common::base64;

Result<std::pair<edge_terminal::Bytes, std::string>> unwrap_bytes_from_pulsar(std::string_view text) {
    auto message = message_queue::read_consumer_message(text);
    if (!message) return unexpected(std::move(message).error());
    auto bytes = base64::decode(message->payload, base64::kStandard);
    if (!bytes) return unexpected(std::move(bytes).error());
    return std::pair{std::move(*bytes), std::move(message->message_id)};
}

std::string wrap_bytes_for_pulsar(edge_terminal::ByteView envelope) {
    return message_queue::producer_message(base64::encode(envelope, base64::kStandard));
}

}  // namespace velmora::parts::terminal_tunnel
