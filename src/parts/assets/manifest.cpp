/*
 * Converts the asset manifest between its JSON text and a map from asset name to entry. The record
 * layout ties each JSON key to a member of AssetEntry and drives the reading, while writing lists
 * the same keys by hand, so a new field has to be added in both places.
 */
#include "parts/assets/manifest.hpp"

#include "common/json_record.hpp"
#include "parts/assets/debug_text.hpp"

#include <fmt/format.h>

namespace velmora::common::json {
template <>
struct RecordLayout<parts::assets::AssetEntry> {
    using R = parts::assets::AssetEntry;
    // The layout is a specialisation in the JSON library's own namespace, where read_record looks
    // it up by the record type.
    static constexpr std::string_view name = "asset entry";
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"ext", &R::ext}, Field<R, std::string>{"mime", &R::mime},
                        Field<R, std::string>{"sha256", &R::sha256}, Field<R, std::uint64_t>{"bytes", &R::bytes},
                        Field<R, std::string>{"uploaded_at", &R::uploaded_at});
};
}  // namespace velmora::common::json

namespace velmora::parts::assets {

using common::json::OrderedJson;

Result<Manifest> parse_manifest(std::string_view text) {
    auto parsed = common::json::parse_strict(text, common::json::RepeatedKeys::LastWinsAtTop);
    if (!parsed) return unexpected(std::move(parsed).error());
    // Valid JSON of another type, such as an array, is refused here before items() is walked.
    if (!parsed->is_object()) return fail(fmt::format("expected an object, found {}", parsed->type_name()));
    Manifest out;
    for (const auto& [name, value] : parsed->items()) {
        auto entry = common::json::read_record<AssetEntry>(value);
        // One bad entry fails the whole manifest; the name is quoted because it comes from the
        // file.
        if (!entry) return fail(fmt::format("{}: {}", debug_quoted(name), entry.error().message));
        out.insert_or_assign(name, std::move(*entry));
    }
    return out;
}

std::string serialize_manifest(const Manifest& manifest) {
    OrderedJson root = OrderedJson::object();
    for (const auto& [name, e] : manifest) {
        root[name] = OrderedJson{
            {"ext", e.ext}, {"mime", e.mime}, {"sha256", e.sha256}, {"bytes", e.bytes}, {"uploaded_at", e.uploaded_at}};
    }
    // Ill-formed UTF-8 in a value is replaced on output instead of making dump throw.
    return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmora::parts::assets
