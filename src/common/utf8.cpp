/*
 * Validates and repairs UTF-8 by stepping through the bytes one sequence at a time with a shared
 * decoder. Validation stops at the first ill-formed sequence, while the lossy conversion puts a
 * replacement character there and resumes right after the bad prefix.
 */
#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::common {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; on
// failure `bad` is the length of the maximal prefix that could have started a
// valid sequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // These bounds apply to the second byte only. The narrower ones rule out overlong forms (after
    // E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        // In E2 82 41 the first two bytes fit and 41 does not, so bad stays 2 and 41 is then read
        // afresh as a letter.
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace velmora::common
