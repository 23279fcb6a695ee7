#pragma once
// Strict JSON reading for every decoder of outside input, and compact writing.
//
// Reading rejects what a lenient parser would quietly accept: a key given twice
// in one object (at any depth), trailing content, and ill-formed UTF-8. Error
// texts name keys and byte offsets, never values, so they may be logged even
// when the input carries tokens. Records are decoded through a table of their
// fields: json_record.hpp.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::common::json {

using Json = nlohmann::json;
// Keeps keys in insertion order: for records whose key order matters on the wire.
using OrderedJson = nlohmann::ordered_json;

// Which keys given twice parse_strict refuses: all of them, or only those
// inside nested objects (a later top-level key then replaces the earlier one).
enum class RepeatedKeys { Refused, LastWinsAtTop };

// How deep arrays and objects may nest in what the agent reads: ample for
// every record it takes, and far below what would exhaust a thread's stack in
// the recursive copies, comparisons and writes of a parsed document.
inline constexpr int kMaxDepth = 64;

// Parses `text` as exactly one JSON value. Nesting deeper than kMaxDepth is
// refused as soon as it is seen ("JSON nested deeper than 64 levels").
Result<Json> parse_strict(std::string_view text, RepeatedKeys repeated = RepeatedKeys::Refused);

// For answers read leniently (keys given twice allowed, the last one wins):
// the value, or a discarded value when `text` is not one JSON value or nests
// deeper than kMaxDepth.
Json parse_lenient(std::string_view text);

// Typed access to the members of a decoded object, with error texts that name
// the key. `obj` must be an object (see expect_object).
Result<void> expect_object(const Json& v, std::string_view what);
Result<std::string> required_string(const Json& obj, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key);
// Absent: `fallback`; present: must be a boolean.
Result<bool> bool_or(const Json& obj, std::string_view key, bool fallback);
// Present and an array; returns the array value.
Result<const Json*> required_array(const Json& obj, std::string_view key);

// Compact text (no spaces); an ill-formed UTF-8 sequence in a string is
// replaced by U+FFFD instead of failing.
std::string to_text(const Json& v);
std::string to_text(const OrderedJson& v);

}  // namespace velmora::common::json
