#pragma once
// UTF-8 validation and lossy decoding.

#include <string>
#include <string_view>

namespace velmora::common {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, with each maximal ill-formed subsequence replaced by
// U+FFFD (the replacement character).
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::common
