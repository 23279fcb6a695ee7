/*
 * Checks how image bytes are classified and measured without decoding any picture. `sniff` is
 * given short byte strings and must name the kind or return nothing, with a warning when it meets
 * SVG; `dimensions` is given a kind and a header and must return width and height or nothing. The
 * helpers build just enough of a JPEG or WebP header for one size field to be read, and the tables
 * then cut, pad or damage such headers.
 */
#include "parts/assets/image.hpp"

#include "support/log_capture.hpp"
#include "support/test_images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::assets {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;
using ::testing::HasSubstr;

constexpr const char* kSvgWarning = "WARN: Rejected an SVG upload: SVG executes inline script when served same-origin.";

// Takes ints because a value such as 0xFF in a braced list of char would not compile where char is
// signed.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Start of image, an APP0 segment, then `rest`.
std::string jpeg(const std::string& rest) {
    // The segment length 0x0010 counts its own two bytes, so 14 filler bytes complete the segment
    // and `rest` begins exactly where the next marker is expected.
    std::string s = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    s += std::string(14, 'j');
    return s + rest;
}

// A start-of-frame segment of the marker `sof` with this height and width.
std::string sof(int marker, int height, int width) {
    // Height comes before width, high byte first: 1000 by 2000 gives 03 E8 07 D0. The bytes stop
    // after the component count, short of the stated length of 17, so a reader must accept a frame
    // whose size fields are present even if its tail is not.
    return bytes({0xFF, marker, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 0x03});
}

// The fixed text fills bytes 0 to 14 and `kind` lands on byte 15, so `after_15` starts at byte 16.
// Padding to 30 bytes keeps a case from failing merely for being short.
std::string webp_chunk(char kind, std::string after_15) {
    std::string s = "RIFF";
    s += std::string(4, '\0');
    s += "WEBPVP8";
    s.push_back(kind);
    s += after_15;
    s.resize(std::max<std::size_t>(s.size(), 30), '\0');
    return s;
}

// Packs width and height, each less one, into 14 bits apiece behind the 0x2F byte. For 300 by 200
// the values are 299 and 199, giving 2B C1 31 00: the second byte holds the top bits of 299 and,
// in its upper two bits, the low bits of 199. The largest side is therefore 16384.
std::string webp_lossless(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t a = w - 1, b = h - 1;
    std::string after(4, '\0');  // bytes 16 to 19
    after += bytes({0x2F, static_cast<int>(a & 0xFF), static_cast<int>((a >> 8 & 0x3F) | (b & 0x3) << 6),
                    static_cast<int>(b >> 2 & 0xFF), static_cast<int>(b >> 10 & 0xF)});
    return webp_chunk('L', after);
}

// Stores each side less one in three bytes, low byte first, at bytes 24 to 29. A width of 3000
// becomes 2999, or B7 0B 00.
std::string webp_extended(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t a = w - 1, b = h - 1;
    std::string after(8, '\0');  // bytes 16 to 23
    after += bytes({static_cast<int>(a & 0xFF), static_cast<int>(a >> 8 & 0xFF), static_cast<int>(a >> 16 & 0xFF),
                    static_cast<int>(b & 0xFF), static_cast<int>(b >> 8 & 0xFF), static_cast<int>(b >> 16 & 0xFF)});
    return webp_chunk('X', after);
}

TEST(Sniff, RecognisesTheThreeKindsByTheirFirstBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<ImageKind> kind;
    };
    // The RIFF strings give their length because they hold zero bytes, at which a plain C string
    // would end.
    const std::vector<Case> cases = {
        {"png", test::png_bytes(1, 1), ImageKind::Png},
        {"png signature alone", std::string("\x89PNG\r\n\x1a\n", 8), ImageKind::Png},
        {"two jpeg bytes", bytes({0xFF, 0xD8}), std::nullopt},
        {"three jpeg bytes", bytes({0xFF, 0xD8, 0xFF}), ImageKind::Jpeg},
        {"webp", std::string("RIFF\0\0\0\0WEBP", 12), ImageKind::Webp},
        {"riff of another kind", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
        {"gif", "GIF89a\x01\x00\x01\x00", std::nullopt},
        {"png signature cut short", std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
    };
    test::LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.kind) << c.name;
    EXPECT_EQ(logs.text(), "");
}

TEST(Sniff, RefusesSvgSeenWhollyWithinTheFirst512Bytes) {
    struct Case {
        std::string name;
        std::string bytes;
        bool warned;
    };
    // The tag must lie wholly in the window. After 508 spaces `<sVg` fills bytes 508 to 511 and is
    // seen; after 510 spaces only `<s` fits, so the input is unknown but draws no warning.
    const std::vector<Case> cases = {
        {"upper case at the start", "<SVG xmlns=\"http://www.w3.org/2000/svg\"/>", true},
        {"after an XML prologue", "<?xml version=\"1.0\"?>\n<svg onload=\"alert(1)\"/>", true},
        {"ending at byte 512", std::string(508, ' ') + "<sVg/>", true},
        {"starting at byte 510", std::string(510, ' ') + "<svg/>", false},
        {"three bytes", "<sv", false},
        {"plain text", "hello, world", false},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        EXPECT_EQ(sniff(c.bytes), std::nullopt) << c.name;
        EXPECT_EQ(logs.lines(), c.warned ? std::vector<std::string>{kSvgWarning} : std::vector<std::string>{})
            << c.name;
    }
}

TEST(Dimensions, ReadsEachKindsHeader) {
    struct Case {
        std::string name;
        ImageKind kind;
        std::string bytes;
        std::optional<Size> size;
    };
    // `Size` is width then height, while `sof` takes height first, so sof(0xC2, 7, 9) is expected
    // as {9, 7}. The table segment before that frame has a marker close to the frame markers and
    // must be skipped by its length. A restart marker has no length, so the reader must go on
    // looking past the stray 0x42. The PNG cut to 23 bytes lacks just the last byte of its height.
    const std::vector<Case> cases = {
        {"png", ImageKind::Png, test::png_bytes(8192, 8192), Size{8192, 8192}},
        {"png wide", ImageKind::Png, test::png_bytes(8193, 10), Size{8193, 10}},
        {"png cut before the height", ImageKind::Png, test::png_bytes(5, 6).substr(0, 23), std::nullopt},
        {"png without IHDR", ImageKind::Png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'x'), std::nullopt},
        {"webp lossy", ImageKind::Webp, test::webp_lossy_bytes(640, 480), Size{640, 480}},
        {"webp lossy, scaling bits masked", ImageKind::Webp, test::webp_lossy_bytes(0x4000 | 100, 0xC000 | 50),
         Size{100, 50}},
        {"webp lossy without start code", ImageKind::Webp,
         [] {
             // Zeroing one byte inside the start code is enough to have the size refused, although
             // the size fields are still intact.
             auto b = test::webp_lossy_bytes(10, 10);
             b[24] = 0;
             return b;
         }(),
         std::nullopt},
        {"webp lossless", ImageKind::Webp, webp_lossless(300, 200), Size{300, 200}},
        {"webp lossless, largest", ImageKind::Webp, webp_lossless(16384, 16384), Size{16384, 16384}},
        {"webp extended", ImageKind::Webp, webp_extended(3000, 1000), Size{3000, 1000}},
        {"webp of an unknown chunk", ImageKind::Webp, webp_chunk('Q', ""), std::nullopt},
        {"webp of 29 bytes", ImageKind::Webp, test::webp_lossy_bytes(1, 1).substr(0, 29), std::nullopt},
        {"jpeg baseline", ImageKind::Jpeg, jpeg(sof(0xC0, 1000, 2000)), Size{2000, 1000}},
        {"jpeg progressive after a table", ImageKind::Jpeg,
         jpeg(bytes({0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00}) + sof(0xC2, 7, 9)), Size{9, 7}},
        {"jpeg with fill bytes and a restart marker", ImageKind::Jpeg,
         jpeg(bytes({0xFF, 0xFF, 0xFF, 0xD0}) + bytes({0x42}) + sof(0xC1, 3, 4)), Size{4, 3}},
        {"jpeg frame cut short", ImageKind::Jpeg, jpeg(sof(0xC0, 10, 10).substr(0, 7)), std::nullopt},
        {"jpeg of three bytes", ImageKind::Jpeg, bytes({0xFF, 0xD8, 0xFF}), std::nullopt},
        {"jpeg segment length past the end", ImageKind::Jpeg, jpeg(bytes({0xFF, 0xE1, 0xFF, 0xFF, 0x00, 0x00})),
         std::nullopt},
        {"jpeg fill to the end", ImageKind::Jpeg, jpeg(std::string(8, '\xFF')), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dimensions(c.kind, c.bytes), c.size) << c.name;
}

}  // namespace
}  // namespace velmora::parts::assets
