/*
 * Converts test bytes to hex text and back, and copies plain text into bytes; malformed hex throws
 * instead of giving a partial result.
 */
#pragma once
// Hex text <-> bytes for test data.

#include "terminal/bytes.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace edge_terminal::test {

inline Bytes from_hex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    // Checked before the loop, which reads hex[i + 1] without a bounds test. Empty text passes and
    // gives no bytes.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return out;
}

inline std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        // High half first, as from_hex() reads it: 0x2f gives "2", then "f".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace edge_terminal::test
