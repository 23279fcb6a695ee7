/*
 * Turns a text frame into a command in three steps: the envelope is parsed, its payload is decoded
 * from Base64 to UTF-8 text, and that text is read as a command. A failure in the first two steps
 * ends the read with an error. A payload that is valid text but no usable command still succeeds,
 * with the form telling why, so the caller keeps the envelope.
 */
#include "parts/cc/cc_handler/message_envelope.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "parts/message_queue.hpp"

namespace velmora::parts::cc::cc_handler {

namespace json = common::json;

Result<MessageEnvelope> MessageEnvelope::parse(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return unexpected(std::move(v).error());
    // The array form is checked here, by position; any other JSON value goes to the message
    // queue's own reader.
    if (v->is_array()) {
        const auto& a = *v;
        if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) return fail("expected an array of two strings");
        return MessageEnvelope{a[0].get<std::string>(), a[1].get<std::string>()};
    }
    auto m = message_queue::consumer_message_from(*v);
    if (!m) return unexpected(std::move(m).error());
    return MessageEnvelope{std::move(m->message_id), std::move(m->payload)};
}

Result<std::string> MessageEnvelope::decode_payload() const {
    auto bytes = common::base64::decode_to_string(payload, common::base64::kStandard);
    if (!bytes) return fail("Message envelope base64 decode error: " + bytes.error().message);
    if (!common::is_valid_utf8(*bytes)) return fail("Could not convert decoded bytes to utf8: invalid utf-8 sequence");
    return std::move(*bytes);
}

std::string command_acknowledgement(const MessageEnvelope& envelope) {
    return message_queue::acknowledgement(message_queue::AckForm::AckThenId, envelope.message_id);
}

Command Command::read(std::string_view payload) {
    auto v = json::parse_strict(payload);
    // A default Command has the form Malformed, so bad JSON needs no error of its own.
    if (!v) return {};
    Command command;
    command.form = Form::Untyped;
    if (!v->is_object()) return command;
    const auto type = v->find("type");
    if (type == v->end() || !type->is_string()) return command;
    command.form = Form::Typed;
    command.type = type->get<std::string>();
    // The value is moved out of the local document; without the key, data stays null.
    if (const auto data = v->find("data"); data != v->end()) command.data = std::move(*data);
    return command;
}

bool Command::acknowledged() const { return form == Form::Typed && type != "request:remove-program"; }

Result<ReceivedCommand> read_command(std::string_view frame) {
    auto envelope = MessageEnvelope::parse(frame);
    if (!envelope) return fail("Unable to decode JSON");
    auto payload = envelope->decode_payload();
    if (!payload) return fail("Error: " + payload.error().message);
    // The decoded payload is a string of its own, so moving the envelope out leaves the text being
    // read untouched.
    return ReceivedCommand{std::move(*envelope), Command::read(*payload)};
}

}  // namespace velmora::parts::cc::cc_handler
