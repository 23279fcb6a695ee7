#pragma once
// Strict Base64 (RFC 4648). The decoders accept only the canonical form of
// their flavour: no white space, no characters of the other alphabet, "="
// exactly where the flavour requires it, and zero bits in the unused low bits
// of the last character. So each byte string has exactly one accepted text,
// which is what signed tokens and queue payloads need.

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common::base64 {

enum class Alphabet : std::uint8_t {
    Standard,  // "+" and "/" for 62 and 63
    UrlSafe,   // "-" and "_" for 62 and 63
};

struct Flavour {
    Alphabet alphabet;
    bool padded;  // "=" fills the last group of four, and is required there
};

// Standard alphabet with padding: queue payloads, registry auth, ECR tokens.
inline constexpr Flavour kStandard{Alphabet::Standard, true};
// URL-safe alphabet without padding: capability tokens.
inline constexpr Flavour kUrlSafeNoPad{Alphabet::UrlSafe, false};
// URL-safe alphabet with padding: the Docker registry-auth header.
inline constexpr Flavour kUrlSafe{Alphabet::UrlSafe, true};

std::string encode(std::span<const std::uint8_t> bytes, Flavour flavour);
std::string encode(std::string_view bytes, Flavour flavour);

// The decoded bytes, or an error text that names the first fault (it quotes
// at most one input byte, as a number, and its offset).
Result<std::vector<std::uint8_t>> decode(std::string_view text, Flavour flavour);
// The same, with the bytes in a string (for text such as JSON).
Result<std::string> decode_to_string(std::string_view text, Flavour flavour);

}  // namespace velmora::common::base64
