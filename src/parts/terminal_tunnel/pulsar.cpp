#include "parts/terminal_tunnel/pulsar.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "parts/message_queue.hpp"

#include <tuple>

namespace velmora::common::json {
template <>
struct RecordLayout<parts::terminal_tunnel::PulsarConsumerMessage> {
    using R = parts::terminal_tunnel::PulsarConsumerMessage;
    static constexpr std::string_view name = "consumer message";
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"payload", &R::payload},
                                                   Field<R, std::string>{"messageId", &R::message_id});
};
}  // namespace velmora::common::json

namespace velmora::parts::terminal_tunnel {

namespace json = common::json;
namespace base64 = common::base64;

Result<std::pair<edge_terminal::Bytes, std::string>> unwrap_bytes_from_pulsar(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return unexpected(std::move(v).error());
    auto message = json::read_record<PulsarConsumerMessage>(*v);
    if (!message) return unexpected(std::move(message).error());
    auto bytes = base64::decode(message->payload, base64::kStandard);
    if (!bytes) return unexpected(std::move(bytes).error());
    return std::pair{std::move(*bytes), std::move(message->message_id)};
}

std::string wrap_bytes_for_pulsar(edge_terminal::ByteView envelope) {
    return message_queue::producer_message(base64::encode(envelope, base64::kStandard));
}

}  // namespace velmora::parts::terminal_tunnel
