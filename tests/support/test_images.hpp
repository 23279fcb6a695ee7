#pragma once
// Image headers for tests of the upload checks: just the bytes that sniffing
// and the dimension reader look at, padded as a test needs.

#include <cstdint>
#include <string>

namespace velmora::test {

inline void put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG signature and IHDR chunk start with this width and height, padded
// with zeros to `size` bytes (at least the 33 of a whole IHDR chunk).
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    put_be32(s, 13);
    s += "IHDR";
    put_be32(s, width);
    put_be32(s, height);
    s += std::string("\x08\x06\x00\x00\x00", 5);
    put_be32(s, 0);  // CRC: not looked at
    if (s.size() < size) s.resize(size, '\0');
    return s;
}

// A lossy WebP header whose 16-bit size fields hold these raw values (the
// reader keeps their low 14 bits).
inline std::string webp_lossy_bytes(std::uint16_t raw_width, std::uint16_t raw_height) {
    std::string s = "RIFF";
    s += std::string("\x00\x00\x00\x00", 4);
    s += "WEBPVP8 ";
    s += std::string(7, '\0');            // chunk size (4) and frame tag (3): bytes 16 to 22
    s += std::string("\x9d\x01\x2a", 3);  // start code at 23
    s.push_back(static_cast<char>(raw_width & 0xFF));
    s.push_back(static_cast<char>(raw_width >> 8));
    s.push_back(static_cast<char>(raw_height & 0xFF));
    s.push_back(static_cast<char>(raw_height >> 8));
    s.resize(40, '\0');
    return s;
}

}  // namespace velmora::test
