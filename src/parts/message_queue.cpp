/*
 * Builds the URLs and JSON texts of message queue connections and reads incoming messages. Both
 * URL builders encode query values with the same encoder but insert base, topic and subscription
 * as given, so those must already be fit for a URL. Incoming text is parsed, then checked member
 * by member, and the first failure is returned.
 */
#include "parts/message_queue.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

namespace velmora::parts::message_queue {

namespace json = common::json;

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that byte 0xE9 counts as 233 and becomes %E9 even where char is signed.
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '*' || c == '-' || c == '.' || c == '_') out += c;
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", b);
    }
    return out;
}

std::string consumer_url(std::string_view base, std::string_view topic, std::string_view subscription,
                         const std::vector<QueryPair>& query) {
    std::string url = fmt::format("{}/{}/{}", base, topic, subscription);
    // Without pairs the URL gets no "?"; pairs a=1 and b=2 give "?a=1&b=2".
    char sep = '?';
    for (const auto& [name, value] : query) {
        url += sep;
        url += form_encode(name);
        url += '=';
        url += form_encode(value);
        sep = '&';
    }
    return url;
}

std::string producer_url(std::string_view base, std::string_view topic, std::string_view token) {
    return fmt::format("{}/{}?token={}", base, topic, form_encode(token));
}

Result<ConsumerMessage> read_consumer_message(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return unexpected(std::move(v).error());
    return consumer_message_from(*v);
}

Result<ConsumerMessage> consumer_message_from(const json::Json& v) {
    if (auto ok = json::expect_object(v, "consumer message"); !ok) return unexpected(ok.error());
    auto id = json::required_string(v, "messageId");
    if (!id) return unexpected(std::move(id).error());
    auto payload = json::required_string(v, "payload");
    if (!payload) return unexpected(std::move(payload).error());
    return ConsumerMessage{std::move(*id), std::move(*payload)};
}

std::string acknowledgement(AckForm form, std::string_view message_id) {
    json::OrderedJson ack = json::OrderedJson::object();
    // Members keep their insertion order, so setting "ack" before or after "messageId" decides the
    // wire order; IdOnly matches neither test.
    if (form == AckForm::AckThenId) ack["ack"] = true;
    ack["messageId"] = message_id;
    if (form == AckForm::IdThenAck) ack["ack"] = true;
    return json::to_text(ack);
}

std::string producer_message(std::string_view payload_base64, std::optional<std::string_view> context) {
    json::OrderedJson msg = json::OrderedJson::object();
    msg["payload"] = payload_base64;
    // An empty context is still written; only nullopt leaves the member out.
    if (context) msg["context"] = *context;
    return json::to_text(msg);
}

}  // namespace velmora::parts::message_queue
