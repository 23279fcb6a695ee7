#pragma once
// The standard Base64 of a text, as the queue and the cloud carry payloads.

#include "common/base64.hpp"

#include <string>
#include <string_view>

namespace velmora::test {

inline std::string b64(std::string_view s) { return common::base64::encode(s, common::base64::kStandard); }

}  // namespace velmora::test
