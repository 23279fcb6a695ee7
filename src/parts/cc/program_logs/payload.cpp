#include "parts/cc/program_logs/payload.hpp"

#include "common/base64.hpp"
#include "common/rfc3339.hpp"

namespace velmora::parts::cc::program_logs {

Result<common::json::Json> create_payload(std::string_view message, std::string_view timestamp) {
    const auto instant = common::parse_rfc3339(timestamp);
    if (!instant) return fail("Failed to parse timestamp");
    common::json::OrderedJson inner = common::json::OrderedJson::object();
    inner["body"] = std::string(message);
    if (const auto nanos = common::unix_nanos(*instant)) inner["createdAt"] = *nanos;
    else inner["createdAt"] = nullptr;
    const std::string text = common::json::to_text(inner);
    return common::json::Json{{"payload", common::base64::encode(text, common::base64::kStandard)}};
}

}  // namespace velmora::parts::cc::program_logs
