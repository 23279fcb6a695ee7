/*
 * Turns bytes into Base64 text and back, for either alphabet, padded or not. Both encode overloads
 * feed one byte-pointer routine, and both decode functions instantiate one template that differs
 * only in the container it fills. Decoding first settles how many characters are data, then
 * translates them through a reverse table built at compile time, then checks leftover bits and
 * padding. No state is kept between calls, and a fault returns an error instead of the partly
 * filled output.
 */
#include "common/base64.hpp"

#include <array>
#include <cstddef>

namespace velmora::common::base64 {
namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot clash with a real entry, because those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet: chars[i] maps to i, and each other byte value to kInvalid. With all 256
// entries filled, decoding needs no range check, and a stray "=" fails the same lookup as any
// foreign character.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view chars) {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (std::size_t i = 0; i < chars.size(); ++i)
        t[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr auto kStandardTable = reverse_table(kStandardChars);
constexpr auto kUrlSafeTable = reverse_table(kUrlSafeChars);

std::string_view chars_of(Alphabet a) { return a == Alphabet::Standard ? kStandardChars : kUrlSafeChars; }
const std::array<std::uint8_t, 256>& table_of(Alphabet a) {
    return a == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

std::string encode_bytes(const unsigned char* p, std::size_t n, Flavour f) {
    const std::string_view chars = chars_of(f.alphabet);
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, a slight excess
    // when unpadded.
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        out += chars[v >> 6 & 63];
        out += chars[v & 63];
    }
    const std::size_t rest = n - i;
    // One byte needs two characters, the second with four zero low bits: 0x4D gives indexes 19 and
    // 16, so "TQ==" when padded.
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        if (f.padded) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8;
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        out += chars[v >> 6 & 63];
        if (f.padded) out += '=';
    }
    return out;
}

std::string invalid_byte(std::string_view text, std::size_t at) {
    return "invalid byte " + std::to_string(static_cast<unsigned char>(text[at])) + " at offset " + std::to_string(at);
}

// Appends the decoded bytes to `out`; an error text on the first fault.
template <class Out>
Result<Out> decode_into(std::string_view text, Flavour f) {
    std::size_t data_len = text.size();
    if (f.padded) {
        if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()));
        // At most two "=", only at the very end; everything before them is data.
        if (data_len > 0 && text[data_len - 1] == '=') --data_len;
        // A third "=" stays in the data: "T===" leaves "T=", which the table lookup refuses at
        // offset 1.
        if (data_len > 0 && text[data_len - 1] == '=' && data_len % 4 == 3) --data_len;
    }
    // One character left over holds 6 bits, too few for a byte; two or three left over give one or
    // two bytes.
    if (data_len % 4 == 1) return fail("invalid length " + std::to_string(text.size()));

    const auto& table = table_of(f.alphabet);
    Out out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return fail(invalid_byte(text, i));
        // At most 12 bits are pending here, so the mask drops only bits already written out.
        acc = (acc << 6 | v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>(acc >> bits & 0xFF));
        }
    }
    // The last character carries `bits` bits that belong to no byte: the
    // canonical form has them zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail("non-zero trailing bits at offset " + std::to_string(data_len - 1));
    if (f.padded) {
        // With the data length known, the padding must be exactly what fills
        // the last group; "=" inside the data was refused above as an
        // invalid byte.
        const std::size_t want_pad = (4 - data_len % 4) % 4;
        if (text.size() - data_len != want_pad) return fail("invalid padding");
    }
    return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Flavour flavour) {
    return encode_bytes(bytes.data(), bytes.size(), flavour);
}

std::string encode(std::string_view bytes, Flavour flavour) {
    return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), flavour);
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, Flavour flavour) {
    return decode_into<std::vector<std::uint8_t>>(text, flavour);
}

Result<std::string> decode_to_string(std::string_view text, Flavour flavour) {
    return decode_into<std::string>(text, flavour);
}

}  // namespace velmora::common::base64
