#pragma once
// The log payload: what one container log line becomes on a program channel.

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"

#include <string>

#include <string_view>

namespace velmora::parts::cc::program_logs {

// {"payload": Base64 of {"body": message, "createdAt": nanoseconds since the
// epoch of the RFC 3339 `timestamp`, null when that does not fit 64 bits}}.
// A timestamp that is not RFC 3339 is the caller's fault: it gets the error
// "Failed to parse timestamp" and ends its task.
Result<common::json::Json> create_payload(std::string_view message, std::string_view timestamp);

// The same payload for a line whose time is read already, as the text frame
// that goes on the channel (the payload's compact JSON text).
std::string payload_frame(std::string_view message, common::UtcInstant at);

}  // namespace velmora::parts::cc::program_logs
