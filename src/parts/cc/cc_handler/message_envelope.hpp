#pragma once
// One message of the command queue as the command link reads it, the command
// it carries, read once for the dispatcher and the acknowledgement, and the
// acknowledgement the link sends back for a handled command.

#include "common/json.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace velmora::parts::cc::cc_handler {

struct MessageEnvelope {
    std::string message_id;  // "messageId": the acknowledgement carries it back
    std::string payload;     // "payload": Base64 of the command's UTF-8 JSON text

    // Reads the text of one text frame: the JSON object with the string
    // members "messageId" and "payload" (others ignored), or an array of
    // exactly those two strings in that order. A missing member, a key given
    // twice, a value that is not a string or text after the value fail.
    static Result<MessageEnvelope> parse(std::string_view text);

    // The payload decoded from canonical standard Base64, as UTF-8 text.
    Result<std::string> decode_payload() const;
};

// {"ack":true,"messageId":<id>}
std::string command_acknowledgement(const MessageEnvelope& envelope);

// A command payload, read once (strictly: a key given twice makes it
// malformed): what the dispatcher switches on and what decides the
// acknowledgement.
struct Command {
    enum class Form {
        Malformed,  // not JSON, or nested deeper than any record
        Untyped,    // JSON, but not an object with a string "type"
        Typed,
    };
    Form form = Form::Malformed;
    std::string type;         // Typed only
    common::json::Json data;  // "data", or null

    static Command read(std::string_view payload);

    // A handled command is acknowledged when it is typed and not a removal
    // ("request:remove-program").
    bool acknowledged() const;
};

// One command as the link reads it from a text frame.
struct ReceivedCommand {
    MessageEnvelope envelope;
    Command command;
};

// Reads one text frame. A frame that yields no command fails with the line
// the link logs for it: "Unable to decode JSON" for an unreadable envelope,
// "Error: <reason>" for a payload that is not Base64 of UTF-8 text.
Result<ReceivedCommand> read_command(std::string_view frame);

}  // namespace velmora::parts::cc::cc_handler
