// The strict JSON reader on arbitrary text: it refuses cleanly or gives a
// value within the nesting bound that survives the recursive operations a
// decoder performs on it (copy, compare, write and read back). The lenient
// reader keeps to the same bound.

#include "common/json.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using velmora::common::json::Json;
using velmora::common::json::kMaxDepth;

// Levels of arrays and objects, counted without recursion.
int depth_of(const Json& root) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> open{{&root, 0}};
    while (!open.empty()) {
        auto [v, d] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) open.emplace_back(&child, d + 1);
    }
    return deepest;
}

void check(const Json& v) {
    FUZZ_CHECK(depth_of(v) <= kMaxDepth);
    const Json copy = v;
    FUZZ_CHECK(copy == v);
    auto again = velmora::common::json::parse_strict(velmora::common::json::to_text(v));
    FUZZ_CHECK(again.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = velmora::common::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto repeated : {json::RepeatedKeys::Refused, json::RepeatedKeys::LastWinsAtTop}) {
        if (auto parsed = json::parse_strict(text, repeated)) check(*parsed);
    }
    const Json lenient = json::parse_lenient(text);
    if (!lenient.is_discarded()) FUZZ_CHECK(depth_of(lenient) <= kMaxDepth);
    return 0;
}
