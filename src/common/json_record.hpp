#pragma once
// Records read from outside input through a table of their fields: the one
// way a decoder turns a parsed JSON value into a record.
//
// A record gets its table from a specialisation of RecordLayout, written next
// to the code that decodes it:
//
//   namespace velmora::common::json {
//   template <>
//   struct RecordLayout<Grant> {
//       using R = Grant;
//       static constexpr std::string_view name = "grant";  // error texts at the top, debug forms
//       static constexpr auto fields = std::make_tuple(
//           Field<R, std::string>{"channel", &R::channel},                  // required
//           Field<R, std::optional<std::string>>{"url", &R::url},           // absent or null: none
//           Field<R, bool>{"durable", &R::durable, Presence::Defaulted});  // absent: the member's default
//   };
//   }
//
// read_record<Grant>(value) then reads an object: each field from its key in
// table order, unknown keys ignored, no JSON type converted into another.
// A member is a std::string, a bool, an unsigned integer (a JSON integer in
// the type's range; a fraction or an exponent form is refused), a
// std::map<std::string, std::string>, a record with a layout, or a
// std::optional (null reads as none) or std::vector of one of these. A key given twice is refused earlier, by
// parse_strict.
//
// A layout with `static constexpr bool positional = true;` also reads an array
// that holds the fields by position, in table order: every position must be
// there, except Defaulted fields at the end.
//
// Error texts name keys and positions, never values:
//   missing key "channel"
//   key "channel": expected a string, found number
//   tunnel.missing key "token"          (inside the record under "tunnel")
//   grants[2]: missing key "channel"    (inside an element of the array under "grants")
//   grant: expected an object, found array

#include "common/json.hpp"
#include "common/result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::common::json {

// How a field reads when its key is absent.
enum class Presence {
    Required,   // the record fails
    Optional,   // the member keeps its default (none, for a std::optional)
    Defaulted,  // the same; and it may also be left off at the end of the array form
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One row of a record's table.
template <class R, class V>
struct Field {
    using Value = V;
    std::string_view key;
    V R::*member;
    Presence presence = kIsOptional<V> ? Presence::Optional : Presence::Required;
    bool secret = false;  // a debug form must not show the value
};

template <class R>
struct RecordLayout;

template <class R>
concept Record = requires {
    { RecordLayout<R>::name } -> std::convertible_to<std::string_view>;
    RecordLayout<R>::fields;
};

// Calls fn(field, position) for each row of a table, in order.
template <class Fields, class Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
    std::size_t position = 0;
    std::apply([&](const auto&... f) { (fn(f, position++), ...); }, fields);
}

namespace detail {

// Where an error lies, relative to the value being read: in the value itself
// (its type, its length), in one of its members, or in one of its elements.
enum class At { Value, Member, Element };
struct ReadError {
    At at = At::Value;
    std::string text;
};
using Read = Result<void, ReadError>;

Unexpected<ReadError> type_error(std::string_view expected, const Json& found);
Unexpected<ReadError> missing_key(std::string_view key);
Unexpected<ReadError> wrong_length(std::size_t expected, std::size_t found);
Unexpected<ReadError> in_member(std::string_view key, ReadError inner);
Unexpected<ReadError> in_element(std::size_t index, ReadError inner);
Error at_top(std::string_view name, ReadError e);

Read read_value(const Json& j, std::string& out);
Read read_value(const Json& j, bool& out);
Read read_value(const Json& j, std::map<std::string, std::string>& out);
Read read_unsigned(const Json& j, std::uint64_t max, std::uint64_t& out);
template <class U>
requires std::unsigned_integral<U> &&(!std::same_as<U, bool>)Read read_value(const Json& j, U& out) {
    std::uint64_t v = 0;
    if (auto r = read_unsigned(j, std::numeric_limits<U>::max(), v); !r) return r;
    out = static_cast<U>(v);
    return {};
}
template <class T>
Read read_value(const Json& j, std::optional<T>& out);
template <class T>
Read read_value(const Json& j, std::vector<T>& out);
template <Record R>
Read read_value(const Json& j, R& out);

template <class T>
Read read_value(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    T v{};
    if (auto r = read_value(j, v); !r) return r;
    out = std::move(v);
    return {};
}

template <class T>
Read read_value(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return type_error("an array", j);
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        T v{};
        if (auto r = read_value(j[i], v); !r) return in_element(i, std::move(r).error());
        out.push_back(std::move(v));
    }
    return {};
}

template <class R, class V>
Read read_member(const Json& obj, const Field<R, V>& f, R& out) {
    const auto it = obj.find(f.key);
    if (it == obj.end()) {
        if (f.presence == Presence::Required) return missing_key(f.key);
        return {};
    }
    if (auto r = read_value(*it, out.*(f.member)); !r) return in_member(f.key, std::move(r).error());
    return {};
}

template <class R, class V>
Read read_position(const Json& arr, std::size_t position, std::size_t count, const Field<R, V>& f, R& out) {
    if (position >= arr.size()) {
        if (f.presence == Presence::Defaulted) return {};
        return wrong_length(count, arr.size());
    }
    if (auto r = read_value(arr[position], out.*(f.member)); !r) return in_member(f.key, std::move(r).error());
    return {};
}

template <class R>
constexpr bool is_positional() {
    if constexpr (requires { RecordLayout<R>::positional; }) return RecordLayout<R>::positional;
    else return false;
}

template <Record R>
Read read_value(const Json& j, R& out) {
    constexpr auto& fields = RecordLayout<R>::fields;
    Read result;
    if (j.is_object()) {
        std::apply([&](const auto&... f) { (void)((result = read_member(j, f, out)) && ...); }, fields);
        return result;
    }
    if constexpr (is_positional<R>()) {
        constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
        if (!j.is_array()) return type_error("an object or an array", j);
        if (j.size() > count) return wrong_length(count, j.size());
        std::size_t position = 0;
        std::apply([&](const auto&... f) { (void)((result = read_position(j, position++, count, f, out)) && ...); },
                   fields);
        return result;
    } else {
        return type_error("an object", j);
    }
}

}  // namespace detail

// Reads `value` as the record R; see the top of this file.
template <Record R>
Result<R> read_record(const Json& value) {
    R out{};
    if (auto r = detail::read_value(value, out); !r)
        return unexpected(detail::at_top(RecordLayout<R>::name, std::move(r).error()));
    return out;
}

}  // namespace velmora::common::json
