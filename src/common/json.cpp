/*
 * Parses JSON text into a value tree and reports failures in texts that name keys, positions and
 * types. parse_strict drives the parser with StrictBuilder, which builds the tree itself and stops
 * by throwing; parse_lenient uses the library's own tree builder and adds a depth check. The
 * member readers then work on an object already parsed. The detail functions serve the record
 * templates of json_record.hpp: an error starts at the value that failed and gains a key or an
 * index at each level on its way out.
 */
#include "common/json.hpp"
#include "common/json_record.hpp"

#include <fmt/format.h>

#include <vector>

namespace velmora::common::json {
namespace {

// Thrown inside a parser callback and caught in parse_strict. Neither this nor TooDeep derives
// from Json::exception, so the handlers for library errors do not take them.
struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

Unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& found) {
    return fail(fmt::format("key \"{}\": expected {}, found {}", key, expected, found.type_name()));
}

// Builds the parsed value as the parser reads it, refusing a key given twice
// in one object and nesting deeper than kMaxDepth as soon as it sees them.
// A key given twice is found in the object being built: nothing is kept on
// the side for it.
class StrictBuilder {
public:
    // The builder keeps a reference to `root` and pointers into it, so `root` must outlive the
    // parse and must not be moved during it.
    StrictBuilder(Json& root, RepeatedKeys repeated) : root_(root), repeated_(repeated) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    // The parser lends its own token buffer, so the text is moved out instead of copied.
    bool string(Json::string_t& v) { return put(std::move(v)); }
    // JSON text yields no binary values; the library's SAX interface still requires this member.
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return enter(Json::value_t::object); }
    bool start_array(std::size_t) { return enter(Json::value_t::array); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    bool key(Json::string_t& k) {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        // try_emplace leaves `k` as it was when the key is there already.
        auto [at, added] = members.try_emplace(std::move(k));
        // The depth of a top-level object's keys is 1.
        if (!added && !(repeated_ == RepeatedKeys::LastWinsAtTop && open_.size() <= 1)) throw DuplicateKey{k};
        // A new key starts with null, which the value that follows replaces. Json::object_t is a
        // std::map, whose nodes stay where they are, so the pointer holds while other members are
        // added.
        member_ = &at->second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // The template keeps the concrete exception type. parse_strict can then tell a syntax
        // error, which has a byte offset, from others, such as the out_of_range error the library
        // raises for 1e999.
        throw e;
    }

private:
    template <class V>
    bool put(V&& v) {
        place(Json(std::forward<V>(v)));
        return true;
    }

    // Stores `v` where the innermost open container expects it and returns its address, which
    // enter() keeps. Growing an array may move its elements, but an array gets no new element
    // while one of its elements is still open, so the pointers in open_ stay valid.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& in = *open_.back();
        if (in.is_array()) {
            auto& elements = in.get_ref<Json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        // A later top-level key replaces the earlier value (LastWinsAtTop).
        *member_ = std::move(v);
        return member_;
    }

    // The depth of a new array or object is how many are open around it: 0
    // for the outermost value.
    bool enter(Json::value_t kind) {
        // The 64th nested array is entered with 63 open and passes; the 65th finds 64 open and is
        // refused before it is stored.
        if (static_cast<int>(open_.size()) >= kMaxDepth) throw TooDeep{};
        open_.push_back(place(Json(kind)));
        return true;
    }

    bool leave() {
        // member_ may still point into the object just closed. That does no harm: the next member
        // value comes after a key, which sets it again.
        open_.pop_back();
        return true;
    }

    Json& root_;
    RepeatedKeys repeated_;
    std::vector<Json*> open_;  // the arrays and objects open, innermost last
    Json* member_ = nullptr;   // where the value of the latest key goes
};

}  // namespace

// Json::parse_error derives from Json::exception, so its handler has to come first, or the byte
// offset would be lost.
Result<Json> parse_strict(std::string_view text, RepeatedKeys repeated) {
    try {
        Json out;
        StrictBuilder builder(out, repeated);
        // The returned flag carries nothing: each callback either returns true or throws. After a
        // throw the half-built `out` is dropped.
        Json::sax_parse(text.begin(), text.end(), &builder);
        return out;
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

namespace {
// parse_lenient's bound: the parser tells the depth of a new array or object
// before entering it, 0 for the outermost value.
bool too_deep(int depth, Json::parse_event_t event) {
    return (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
           depth >= kMaxDepth;
}
}  // namespace

Json parse_lenient(std::string_view text) {
    auto bounded = [](int depth, Json::parse_event_t event, Json&) {
        // Throwing ends the parse at once; returning false would only leave this value out and let
        // the parser read on.
        if (too_deep(depth, event)) throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), bounded);
    } catch (const TooDeep&) {
    } catch (const Json::exception&) {
    }
    // Both failures end here. A discarded value differs from null, so a caller can tell bad input
    // from the text "null".
    return Json(Json::value_t::discarded);
}

Result<void> expect_object(const Json& v, std::string_view what) {
    if (v.is_object()) return {};
    return fail(fmt::format("{}: expected an object, found {}", what, v.type_name()));
}

// A null member counts as present here and fails as a wrong type, unlike in optional_string.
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

// Only an absent key gives the fallback; null is refused like any other non-boolean.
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
    // Points into `obj`, so it is valid only while `obj` lives and the member stays in place.
    return &*it;
}

// Indent -1 selects the compact form, and `false` leaves non-ASCII characters unescaped. Without
// the replace handler, dump() would throw on ill-formed UTF-8.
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

// The index goes in front whatever the inner kind, so nested arrays read from the outside in, as
// in [1]: [0]: expected a string, found null.
Unexpected<ReadError> in_element(std::size_t index, ReadError inner) {
    return {ReadError{At::Element, fmt::format("[{}]: {}", index, inner.text)}};
}

// Only an error in the value itself still lacks a key, so only that one takes the record's name.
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

// `out` may be written even when the result is an error: with a max of 255, 256 is stored and then
// refused. Callers must use it only on success.
Read read_unsigned(const Json& j, std::uint64_t max, std::uint64_t& out) {
    const auto range = [&] {
        return Unexpected<ReadError>{ReadError{At::Value, fmt::format("expected an integer from 0 to {}", max)}};
    };
    // This test must come first, since is_number_integer() is true for unsigned values too. The
    // parser stores integers without a minus sign as unsigned, whereas 1.0 and 1e2 are floats and
    // fail as a wrong type.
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

// A failure partway leaves the entries read so far in `out`.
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
