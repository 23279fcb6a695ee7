#include "parts/assets/manifest.hpp"

#include "common/json_record.hpp"
#include "parts/assets/debug_text.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace velmora::common::json {
template <>
struct RecordLayout<parts::assets::AssetEntry> {
    using R = parts::assets::AssetEntry;
    static constexpr std::string_view name = "asset entry";
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"ext", &R::ext},
                                                   Field<R, std::string>{"mime", &R::mime},
                                                   Field<R, std::string>{"sha256", &R::sha256},
                                                   Field<R, std::uint64_t>{"bytes", &R::bytes},
                                                   Field<R, std::string>{"uploaded_at", &R::uploaded_at});
};
}  // namespace velmora::common::json

namespace velmora::parts::assets {
namespace {

using common::json::Json;
using common::json::OrderedJson;

struct DuplicateKey {
    std::string key;
};

// Parses the text, refusing a key given twice inside an entry; at the top a
// later name replaces an earlier one.
Result<Json> parse_lenient_at_top(std::string_view text) {
    std::vector<std::set<std::string, std::less<>>> open;  // keys of each open object, innermost last
    auto check = [&open](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end: open.pop_back(); break;
            case Json::parse_event_t::key:
                if (depth > 1 && !open.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& d) {
        return fail(fmt::format("duplicate key {}", debug_quoted(d.key)));
    } catch (const Json::parse_error& e) {
        return fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const Json::exception& e) {
        return fail(fmt::format("invalid JSON (error {})", e.id));
    }
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    auto parsed = parse_lenient_at_top(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    if (!parsed->is_object()) return fail(fmt::format("expected an object, found {}", parsed->type_name()));
    Manifest out;
    for (const auto& [name, value] : parsed->items()) {
        auto entry = common::json::read_record<AssetEntry>(value);
        if (!entry) return fail(fmt::format("{}: {}", debug_quoted(name), entry.error().message));
        out.insert_or_assign(name, std::move(*entry));
    }
    return out;
}

std::string serialize_manifest(const Manifest& manifest) {
    OrderedJson root = OrderedJson::object();
    for (const auto& [name, e] : manifest) {
        root[name] = OrderedJson{{"ext", e.ext},
                                 {"mime", e.mime},
                                 {"sha256", e.sha256},
                                 {"bytes", e.bytes},
                                 {"uploaded_at", e.uploaded_at}};
    }
    return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmora::parts::assets
