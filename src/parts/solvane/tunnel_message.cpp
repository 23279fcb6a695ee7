/*
 * Converts tunnel messages between their structs and the queue's texts. On the way in, the payload
 * is Base64-decoded, parsed as strict JSON and dispatched on "type" to a record reader driven by
 * the RecordLayout tables; the first step that fails returns its error. On the way out, the JSON
 * text is put together by hand and then encoded into the producer message between a fixed opening
 * and the context. The message writer and its Base64 encoder append to the same string, so pieces
 * must be added in order and finish comes last.
 */
#include "parts/solvane/tunnel_message.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::parts::solvane {
namespace {

namespace json = common::json;
namespace base64 = common::base64;

// A response as it reads from the wire, before its pairs are checked.
struct ResponseWire {
    std::string request_id;
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;
    // The inner lists have no fixed length here, so that a pair of the wrong size is refused by
    // read_response with its index in the error.
    std::optional<std::vector<std::vector<std::string>>> header_pairs;
    std::optional<std::string> body;
};

}  // namespace
}  // namespace velmora::parts::solvane

namespace velmora::common::json {

// The layouts must be specialised before read_record is used with these types further down, which
// is why the parts namespace is closed and reopened around them.
template <>
struct RecordLayout<parts::solvane::Request> {
    using R = parts::solvane::Request;
    static constexpr std::string_view name = "request";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"request_id", &R::request_id}, Field<R, std::string>{"guid", &R::guid},
        Field<R, std::string>{"forward_url", &R::forward_url}, Field<R, std::string>{"method", &R::method},
        Field<R, std::string>{"path", &R::path}, Field<R, std::map<std::string, std::string>>{"headers", &R::headers},
        Field<R, std::optional<std::string>>{"body", &R::body});
};

template <>
struct RecordLayout<parts::solvane::ResponseWire> {
    using R = parts::solvane::ResponseWire;
    static constexpr std::string_view name = "response";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"request_id", &R::request_id}, Field<R, std::uint16_t>{"status", &R::status},
        Field<R, std::map<std::string, std::string>>{"headers", &R::headers},
        Field<R, std::optional<std::vector<std::vector<std::string>>>>{"header_pairs", &R::header_pairs},
        Field<R, std::optional<std::string>>{"body", &R::body});
};

}  // namespace velmora::common::json

namespace velmora::parts::solvane {
namespace {

// Goes through ResponseWire because header_pairs arrives as lists of any length, while Response
// holds real pairs. An absent header_pairs leaves the vector empty, the same result as an empty
// array.
Result<TunnelMessage> read_response(const json::Json& v) {
    auto wire = json::read_record<ResponseWire>(v);
    if (!wire) return unexpected(std::move(wire).error());
    Response r{std::move(wire->request_id), wire->status, std::move(wire->headers), {}, std::move(wire->body)};
    if (wire->header_pairs) {
        for (std::size_t i = 0; i < wire->header_pairs->size(); ++i) {
            auto& pair = (*wire->header_pairs)[i];
            if (pair.size() != 2)
                return fail(fmt::format("header_pairs[{}]: expected an array of 2 elements, found {}", i, pair.size()));
            r.header_pairs.emplace_back(std::move(pair[0]), std::move(pair[1]));
        }
    }
    return TunnelMessage(std::move(r));
}

// Tests the character set alone, not length or padding: "=A" passes, and so does an empty text.
// That is enough for append_body, since none of these characters needs a JSON escape.
bool is_base64_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

// Printable ASCII other than the quote and the backslash: a JSON string's
// text as it stands.
bool needs_no_escape(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative; as unsigned they fall above
        // 0x7F, so non-ASCII text goes to the JSON library.
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
    });
}

// Appends `s` as a JSON string: as it stands when it needs no escape, which
// covers the ids, header names and values a reply carries; any other text is
// written by the JSON library, so that escapes and ill-formed UTF-8 come out
// as everywhere else.
void append_string(std::string& out, std::string_view s) {
    if (!needs_no_escape(s)) {
        out += json::to_text(json::OrderedJson(s));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

// The key is copied raw: callers pass it with its quotes, its colon and, after the first member, a
// leading comma. The value alone is escaped.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    append_string(out, value);
}

void append_headers(std::string& out, const std::map<std::string, std::string>& headers) {
    out += R"("headers":{)";
    bool first = true;
    // The map iterates in name order, so equal headers give the same text.
    for (const auto& [name, value] : headers) {
        if (!first) out += ',';
        first = false;
        append_string(out, name);
        out += ':';
        append_string(out, value);
    }
    out += '}';
}

// "body" as the last member, and the closing brace. A Base64 body (every
// body the agent writes) is put in as it is.
void append_body(std::string& out, const std::optional<std::string>& body) {
    out += R"(,"body":)";
    if (!body) {
        out += "null";
    } else if (is_base64_text(*body)) {
        // Room for the two quotes and the closing brace, so a large body is appended without a
        // further reallocation.
        out.reserve(out.size() + body->size() + 3);
        out += '"';
        out += *body;
        out += '"';
    } else {
        append_string(out, *body);
    }
    out += '}';
}

// The JSON is written straight into its text: a reply is written for every
// forwarded request.
std::string request_json(const Request& r) {
    std::string out = R"({"type":"request",)";
    append_member(out, R"("request_id":)", r.request_id);
    append_member(out, R"(,"guid":)", r.guid);
    append_member(out, R"(,"forward_url":)", r.forward_url);
    append_member(out, R"(,"method":)", r.method);
    append_member(out, R"(,"path":)", r.path);
    out += ',';
    append_headers(out, r.headers);
    append_body(out, r.body);
    return out;
}

std::string response_json(const Response& r) {
    std::string out = R"({"type":"response",)";
    append_member(out, R"("request_id":)", r.request_id);
    out += R"(,"status":)";
    out += std::to_string(r.status);
    out += ',';
    append_headers(out, r.headers);
    // Leaving the member out when there are no pairs still reads back as an empty vector, so a
    // response survives the round trip unchanged.
    if (!r.header_pairs.empty()) {
        out += R"(,"header_pairs":[)";
        bool first = true;
        for (const auto& [name, value] : r.header_pairs) {
            out += first ? "[" : ",[";
            first = false;
            append_string(out, name);
            out += ',';
            append_string(out, value);
            out += ']';
        }
        out += ']';
    }
    append_body(out, r.body);
    return out;
}

// The payload's opening quote ends the first literal and its closing quote starts the second.
// Base64 text goes between them without escaping.
constexpr std::string_view kPayloadOpen = R"({"payload":")";
constexpr std::string_view kContextKey = R"(","context":)";

std::string context_json(std::string_view context) {
    std::string out;
    append_string(out, context);
    return out;
}

}  // namespace

// The type is read first because it decides which layout applies; a request's missing "guid", for
// example, is reported by the record reader after that.
Result<TunnelMessage> read_tunnel_message(std::string_view json_text) {
    auto v = json::parse_strict(json_text);
    if (!v) return unexpected(std::move(v).error());
    if (auto ok = json::expect_object(*v, "message"); !ok) return unexpected(ok.error());
    auto type = json::required_string(*v, "type");
    if (!type) return unexpected(std::move(type).error());
    if (*type == "request") {
        auto r = json::read_record<Request>(*v);
        if (!r) return unexpected(std::move(r).error());
        return TunnelMessage(std::move(*r));
    }
    if (*type == "response") return read_response(*v);
    return fail(R"(key "type": expected "request" or "response")");
}

std::string to_json(const TunnelMessage& message) {
    if (const auto* r = std::get_if<Request>(&message)) return request_json(*r);
    return response_json(std::get<Response>(message));
}

Result<TunnelMessage> unwrap_payload(std::string_view payload) {
    auto text = base64::decode_to_string(payload, base64::kStandard);
    if (!text) return unexpected(std::move(text).error());
    return read_tunnel_message(*text);
}

// Must agree with what ProducerMessageWriter appends. For 10 JSON bytes and the context "ab": 12
// for the opening, (10 + 2) / 3 * 4 = 16 for the payload, 12 for the context key, 4 for the quoted
// context and 1 for the brace, 45 in all.
std::size_t wrapped_size(std::size_t json_size, std::string_view context) {
    const std::size_t payload = (json_size + 2) / 3 * 4;
    // A context that needs escapes grows by an amount known only once it is written, so it is
    // built here just to be measured.
    const std::size_t context_size = needs_no_escape(context) ? context.size() + 2 : context_json(context).size();
    return kPayloadOpen.size() + payload + kContextKey.size() + context_size + 1;
}

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Splits three bytes into four 6-bit indexes: "Man" (0x4D 0x61 0x6E) gives 19, 22, 5, 46, which is
// "TWFu". It reads exactly three bytes and writes exactly four characters.
void encode_group(const unsigned char* in, char* out) {
    out[0] = kBase64Alphabet[in[0] >> 2];
    out[1] = kBase64Alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kBase64Alphabet[((in[1] & 0x0F) << 2) | (in[2] >> 6)];
    out[3] = kBase64Alphabet[in[2] & 0x3F];
}

}  // namespace

// Between calls held_ keeps the 0 to 2 bytes that do not yet fill a group, so the output does not
// depend on where the input was cut. With 2 bytes held and 5 added, the first completes a group,
// the next three form another, and one stays held: 8 characters are written.
void Base64Appender::add(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // Runs only if bytes were left over from before; otherwise groups are encoded straight from
    // the input. If the input ends before the group is full, nothing is written in this call.
    while (n_held_ > 0 && n_held_ < 3 && left > 0) {
        held_[n_held_++] = *in++;
        --left;
    }
    const std::size_t groups = left / 3;
    const std::size_t at = out_->size();
    out_->resize(at + (n_held_ == 3 ? 4 : 0) + groups * 4);
    // Taken after the resize, which may move the string's storage.
    char* out = out_->data() + at;
    if (n_held_ == 3) {
        encode_group(held_, out);
        out += 4;
        n_held_ = 0;
    }
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) encode_group(in, out);
    left -= groups * 3;
    for (; left > 0; --left) held_[n_held_++] = *in++;
}

void Base64Appender::finish() {
    if (n_held_ == 0) return;
    // The unused bytes are zero, so the last character before the padding has zero low bits: "M"
    // becomes "TQ==" and "Ma" becomes "TWE=". A total divisible by three has nothing held and gets
    // no padding.
    unsigned char last[3] = {held_[0], n_held_ > 1 ? held_[1] : static_cast<unsigned char>(0), 0};
    char out[4];
    encode_group(last, out);
    if (n_held_ == 1) out[2] = '=';
    out[3] = '=';
    out_->append(out, 4);
    n_held_ = 0;
}

// payload_ points at this object's own text_, which is why the class cannot be copied. The reserve
// comes before the first append so that a known size costs one allocation.
ProducerMessageWriter::ProducerMessageWriter(std::string_view context, std::optional<std::size_t> json_size)
    : context_json_(context_json(context)), payload_(text_) {
    if (json_size) text_.reserve(wrapped_size(*json_size, context));
    text_ += kPayloadOpen;
}

// The payload has to be finished first, since its last group and padding belong before the closing
// quote that starts kContextKey. The text is moved out, so the writer is spent afterwards.
std::string ProducerMessageWriter::finish() && {
    payload_.finish();
    text_ += kContextKey;
    text_ += context_json_;
    text_ += '}';
    return std::move(text_);
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
    const std::string text = to_json(message);
    // The JSON is already whole here, so its exact length is known and the message is allocated at
    // its final size.
    ProducerMessageWriter out(context, text.size());
    out.add(text);
    return std::move(out).finish();
}

}  // namespace velmora::parts::solvane
