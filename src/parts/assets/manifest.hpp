#pragma once
// The asset manifest, "assets.json": a JSON object from asset name to the
// record of the stored file.

#include "common/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmora::parts::assets {

struct AssetEntry {
    std::string ext;     // "png", "jpg" or "webp"
    std::string mime;    // "image/png", "image/jpeg" or "image/webp"
    std::string sha256;  // 64 lowercase hex digits
    std::uint64_t bytes = 0;
    std::string uploaded_at;  // RFC 3339, UTC written as +00:00

    bool operator==(const AssetEntry&) const = default;
};

using Manifest = std::map<std::string, AssetEntry>;

// Each entry must be an object with the five keys and values of their types
// (other keys are ignored, a key twice inside an entry is an error); a name
// given twice keeps its last entry.
Result<Manifest> parse_manifest(std::string_view text);

// Pretty-printed: two spaces per level, the entry's keys in the order of
// AssetEntry, no newline at the end; an empty manifest is "{}".
std::string serialize_manifest(const Manifest& manifest);

}  // namespace velmora::parts::assets
