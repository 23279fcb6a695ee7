#pragma once
// The forms shared by every user of the cloud's message queue (its WebSocket
// gateway): the consumer and producer URLs, the consumer message, the three
// acknowledgement forms and the producer message. Each user picks its own
// topics, subscriptions, query pairs and periods.

#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::message_queue {

struct QueryPair {
    std::string name;
    std::string value;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are,
// a space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// "<base>/<topic>/<subscription>?<pairs>", each name and value form-encoded,
// in the order given. The result carries a token: never log it.
std::string consumer_url(std::string_view base, std::string_view topic, std::string_view subscription,
                         const std::vector<QueryPair>& query);

// "<base>/<topic>?token=<token>", the token form-encoded. Never log it.
std::string producer_url(std::string_view base, std::string_view topic, std::string_view token);

// One message from a consumer connection: the JSON object with the string
// members "payload" (standard Base64) and "messageId"; other members are
// ignored. Read strictly: a key given twice or text after the object fails.
struct ConsumerMessage {
    std::string message_id;
    std::string payload;
};
Result<ConsumerMessage> read_consumer_message(std::string_view text);
// The same, from a JSON value already read.
Result<ConsumerMessage> consumer_message_from(const common::json::Json& v);

// The acknowledgement forms in use, named by their members in wire order.
enum class AckForm {
    AckThenId,  // {"ack":true,"messageId":...}: the command link
    IdOnly,     // {"messageId":...}: the Solvane tunnel
    IdThenAck,  // {"messageId":...,"ack":true}: the terminal tunnel
};
// Compact JSON text of one acknowledgement.
std::string acknowledgement(AckForm form, std::string_view message_id);

// Compact JSON text of one producer message: {"payload":...}, or
// {"payload":...,"context":...} when a context is given.
std::string producer_message(std::string_view payload_base64, std::optional<std::string_view> context = std::nullopt);

}  // namespace velmora::parts::message_queue
