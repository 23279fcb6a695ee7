#pragma once
// The messages of the Solvane tunnel and their queue texts.
//
// A TunnelMessage travels as compact JSON (snake_case keys, tagged by "type"),
// Base64-encoded inside the queue's texts: the consumer message
// {"payload","messageId",...} that brings a request, and the producer message
// {"payload","context"} that carries the response, with the request id as
// its context.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::parts::solvane {

// "type": "request", sent by the cloud.
struct Request {
    std::string request_id;
    std::string guid;
    std::string forward_url;  // the target's base URL
    std::string method;       // any letter case
    std::string path;         // appended to forward_url
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;  // standard Base64; none: no body
    bool operator==(const Request&) const = default;
};

// "type": "response", sent by the agent.
struct Response {
    std::string request_id;
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;  // one value per name: the last
    // Every [name, value] in order; written only when there is one.
    std::vector<std::pair<std::string, std::string>> header_pairs;
    std::optional<std::string> body;  // standard Base64; none: null
    bool operator==(const Response&) const = default;
};

using TunnelMessage = std::variant<Request, Response>;

// Reads a TunnelMessage from its JSON text strictly: a key given twice, a
// value of the wrong type, a "status" outside 0..65535, a missing member or
// an unknown "type" refuse the whole message. Other members are ignored.
Result<TunnelMessage> read_tunnel_message(std::string_view json_text);
// Compact JSON, members in declared order ("type" first); "header_pairs"
// only when there is one; "body" always (null for none).
std::string to_json(const TunnelMessage& message);

// The message inside a consumer message's payload (standard Base64 of its
// JSON); message_queue::read_consumer_message reads the consumer message.
Result<TunnelMessage> unwrap_payload(std::string_view payload);
// The producer message text for `message`.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);
// The length of the producer message text around a JSON text of
// `json_size` bytes with this context.
std::size_t wrapped_size(std::size_t json_size, std::string_view context);

// Appends the standard Base64 of bytes given in pieces to a text, so that a
// large input is never held whole, nor its encoding twice.
class Base64Appender {
public:
    explicit Base64Appender(std::string& out) : out_(&out) {}
    void add(std::string_view bytes);
    // The last group, padded; nothing may be added after it.
    void finish();

private:
    std::string* out_;
    unsigned char held_[3] = {};
    std::size_t n_held_ = 0;
};

// Writes a producer message as its TunnelMessage's JSON text is given in
// pieces: the text is encoded straight into the message, never held as JSON.
class ProducerMessageWriter {
public:
    // `json_size`, when known, is the JSON text's whole length: the message
    // is then allocated once, at its final size.
    explicit ProducerMessageWriter(std::string_view context, std::optional<std::size_t> json_size = std::nullopt);
    ProducerMessageWriter(const ProducerMessageWriter&) = delete;
    ProducerMessageWriter& operator=(const ProducerMessageWriter&) = delete;
    void add(std::string_view json_piece) { payload_.add(json_piece); }
    std::size_t size() const { return text_.size(); }
    std::string finish() &&;

private:
    std::string context_json_;
    std::string text_;
    Base64Appender payload_;
};

// The largest producer message a reply may be.
inline constexpr std::size_t kMaxWrappedReply = 31'457'280;

}  // namespace velmora::parts::solvane
