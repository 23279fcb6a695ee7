/*
 * Turns a log line and its instant into compact JSON, encodes that as Base64 and wraps it in an
 * outer object. Both public functions go through inner_text, so they encode the same bytes for the
 * same line; they differ in taking a timestamp as text or already read, and in returning a JSON
 * value or finished text. Valid UTF-8 is written by hand, so a change to the inner format must be
 * made on both paths of inner_text.
 */
#include "parts/cc/program_logs/payload.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

// Appends `text` as a JSON string, escaped as the JSON writer escapes it
// (valid UTF-8 goes through unchanged).
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test
        // below as a control character.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// {"body":message,"createdAt":nanoseconds or null}, compact.
std::string inner_text(std::string_view message, common::UtcInstant at) {
    if (!common::is_valid_utf8(message)) {
        // Not from a log stream (its lines are made valid first): the JSON
        // writer replaces what is not UTF-8.
        common::json::OrderedJson inner = common::json::OrderedJson::object();
        inner["body"] = std::string(message);
        if (const auto nanos = common::unix_nanos(at)) inner["createdAt"] = *nanos;
        else inner["createdAt"] = nullptr;
        return common::json::to_text(inner);
    }
    std::string out;
    // Keys, quotes, braces and a 20-character number take 44 bytes at most; the eighth is room for
    // escapes. More escapes only cost a reallocation.
    out.reserve(message.size() + message.size() / 8 + 48);
    out += "{\"body\":";
    append_json_string(out, message);
    out += ",\"createdAt\":";
    if (const auto nanos = common::unix_nanos(at)) out += std::to_string(*nanos);
    else out += "null";
    out.push_back('}');
    return out;
}

}  // namespace

Result<common::json::Json> create_payload(std::string_view message, std::string_view timestamp) {
    const auto instant = common::parse_rfc3339(timestamp);
    // A bad timestamp fails before anything is encoded.
    if (!instant) return fail("Failed to parse timestamp");
    return common::json::Json{
        {"payload", common::base64::encode(inner_text(message, *instant), common::base64::kStandard)}};
}

std::string payload_frame(std::string_view message, common::UtcInstant at) {
    const std::string encoded = common::base64::encode(inner_text(message, at), common::base64::kStandard);
    std::string frame;
    // The text around the Base64 is 14 bytes, so the frame is built in one allocation.
    frame.reserve(encoded.size() + 16);
    frame += "{\"payload\":\"";
    frame += encoded;  // Base64 needs no escaping
    frame += "\"}";
    return frame;
}

}  // namespace velmora::parts::cc::program_logs
