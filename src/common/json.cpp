#include "common/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace velmora::common::json {
namespace {

struct DuplicateKey {
    std::string key;
};

Unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& found) {
    return fail(fmt::format("key \"{}\": expected {}, found {}", key, expected, found.type_name()));
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    // The keys seen so far in each object that is open, innermost last.
    std::vector<std::set<std::string, std::less<>>> open;
    auto check = [&open](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end: open.pop_back(); break;
            case Json::parse_event_t::key:
                if (!open.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& d) {
        return fail(fmt::format("duplicate key \"{}\"", d.key));
    } catch (const Json::parse_error& e) {
        // e.what() quotes the last token read, which may be a secret: keep only where.
        return fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const Json::exception& e) {
        return fail(fmt::format("invalid JSON (error {})", e.id));
    }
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
