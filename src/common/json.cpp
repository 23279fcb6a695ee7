#include "common/json.hpp"
#include "common/json_record.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace velmora::common::json {
namespace {

struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

// The parser tells the depth of a new array or object before entering it:
// 0 for the outermost value.
bool too_deep(int depth, Json::parse_event_t event) {
    return (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
           depth >= kMaxDepth;
}

Unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& found) {
    return fail(fmt::format("key \"{}\": expected {}, found {}", key, expected, found.type_name()));
}

}  // namespace

Result<Json> parse_strict(std::string_view text, RepeatedKeys repeated) {
    // The keys seen so far in each object that is open, innermost last.
    std::vector<std::set<std::string, std::less<>>> open;
    auto check = [&open, repeated](int depth, Json::parse_event_t event, Json& parsed) {
        if (too_deep(depth, event)) throw TooDeep{};
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (repeated == RepeatedKeys::LastWinsAtTop && depth <= 1) break;
                if (!open.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const TooDeep&) {
        return fail(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
    } catch (const DuplicateKey& d) {
        return fail(fmt::format("duplicate key \"{}\"", d.key));
    } catch (const Json::parse_error& e) {
        // e.what() quotes the last token read, which may be a secret: keep only where.
        return fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const Json::exception& e) {
        return fail(fmt::format("invalid JSON (error {})", e.id));
    }
}

Json parse_lenient(std::string_view text) {
    auto bounded = [](int depth, Json::parse_event_t event, Json&) {
        if (too_deep(depth, event)) throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), bounded);
    } catch (const TooDeep&) {
    } catch (const Json::exception&) {
    }
    return Json(Json::value_t::discarded);
}

Result<void> expect_object(const Json& v, std::string_view what) {
    if (v.is_object()) return {};
    return fail(fmt::format("{}: expected an object, found {}", what, v.type_name()));
}

Result<std::string> required_string(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing key \"{}\"", key));
    if (!it->is_string()) return wrong_type(key, "a string", *it);
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong_type(key, "a string", *it);
    return std::optional<std::string>(it->get<std::string>());
}

Result<bool> bool_or(const Json& obj, std::string_view key, bool fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) return wrong_type(key, "a boolean", *it);
    return it->get<bool>();
}

Result<const Json*> required_array(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing key \"{}\"", key));
    if (!it->is_array()) return wrong_type(key, "an array", *it);
    return &*it;
}

std::string to_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_text(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace velmora::common::json

namespace velmora::common::json::detail {

Unexpected<ReadError> type_error(std::string_view expected, const Json& found) {
    return {ReadError{At::Value, fmt::format("expected {}, found {}", expected, found.type_name())}};
}

Unexpected<ReadError> missing_key(std::string_view key) {
    return {ReadError{At::Member, fmt::format("missing key \"{}\"", key)}};
}

Unexpected<ReadError> wrong_length(std::size_t expected, std::size_t found) {
    return {ReadError{At::Value, fmt::format("expected an array of {} elements, found {}", expected, found)}};
}

Unexpected<ReadError> in_member(std::string_view key, ReadError inner) {
    switch (inner.at) {
        case At::Value:
            return {ReadError{At::Member, fmt::format("key \"{}\": {}", key, inner.text)}};
        case At::Member:
            return {ReadError{At::Member, fmt::format("{}.{}", key, inner.text)}};
        case At::Element:
            break;
    }
    return {ReadError{At::Member, fmt::format("{}{}", key, inner.text)}};
}

Unexpected<ReadError> in_element(std::size_t index, ReadError inner) {
    return {ReadError{At::Element, fmt::format("[{}]: {}", index, inner.text)}};
}

Error at_top(std::string_view name, ReadError e) {
    if (e.at == At::Value) return Error{fmt::format("{}: {}", name, e.text)};
    return Error{std::move(e.text)};
}

Read read_value(const Json& j, std::string& out) {
    if (!j.is_string()) return type_error("a string", j);
    out = j.get_ref<const std::string&>();
    return {};
}

Read read_value(const Json& j, bool& out) {
    if (!j.is_boolean()) return type_error("a boolean", j);
    out = j.get<bool>();
    return {};
}

Read read_unsigned(const Json& j, std::uint64_t max, std::uint64_t& out) {
    const auto range = [&] {
        return Unexpected<ReadError>{ReadError{At::Value, fmt::format("expected an integer from 0 to {}", max)}};
    };
    if (j.is_number_unsigned()) {
        out = j.get<std::uint64_t>();
        return out <= max ? Read{} : range();
    }
    // A negative number ("-0" reads as one, of value 0).
    if (j.is_number_integer()) {
        if (j.get<std::int64_t>() != 0) return range();
        out = 0;
        return {};
    }
    return type_error("an unsigned integer", j);
}

Read read_value(const Json& j, std::map<std::string, std::string>& out) {
    if (!j.is_object()) return type_error("an object", j);
    out.clear();
    for (const auto& [key, v] : j.items()) {
        if (!v.is_string()) return in_member(key, type_error("a string", v).error);
        out.emplace(key, v.get_ref<const std::string&>());
    }
    return {};
}

}  // namespace velmora::common::json::detail
