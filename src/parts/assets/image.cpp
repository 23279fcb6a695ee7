/*
 * Tells PNG, JPEG and WebP apart by their leading bytes and digs the pixel size out of each
 * format's header. A caller first gets a kind from sniff() and then passes it with the same bytes
 * to dimensions(), which picks the parser for that format. The parsers share small big- and
 * little-endian readers that do no bounds checks, so each parser tests the length before it reads.
 * Nothing is decoded or checked beyond the header fields needed.
 */
#include "parts/assets/image.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <cstddef>

namespace velmora::parts::assets {
namespace {

constexpr log::Target kLog{"velmora::parts::assets"};

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The cast to unsigned keeps bytes from 0x80 up from turning negative where char is signed, which
// would spoil the shifts and comparisons built on this. The index must be below b.size().
std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t be16(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(at(b, i) << 8 | at(b, i + 1));
}
std::uint32_t be32(std::string_view b, std::size_t i) {
    // Each byte is widened before the shift: a top byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<std::uint32_t>(at(b, i)) << 24 | static_cast<std::uint32_t>(at(b, i + 1)) << 16 |
           static_cast<std::uint32_t>(at(b, i + 2)) << 8 | at(b, i + 3);
}
std::uint32_t le16(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(at(b, i) | at(b, i + 1) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(at(b, i) | at(b, i + 1) << 8 | at(b, i + 2) << 16);
}

bool has(std::string_view b, std::size_t offset, std::string_view what) {
    // The length test comes first because substr throws when the offset lies beyond the end.
    return b.size() >= offset + what.size() && b.substr(offset, what.size()) == what;
}

constexpr std::string_view kPngMagic{"\x89PNG\r\n\x1a\n", 8};

std::optional<Size> png_size(std::string_view b) {
    // The signature takes 8 bytes and the chunk length 4, so the type stands at 12, the width at
    // 16 and the height at 20; 24 bytes cover them all.
    if (b.size() < 24 || !has(b, 12, "IHDR")) return std::nullopt;
    return Size{be32(b, 16), be32(b, 20)};
}

std::optional<Size> webp_size(std::string_view b) {
    // Only three letters are compared here, as the fourth, at 15, selects the layout below. The 30
    // bytes cover the highest index that any case reads, 29.
    if (b.size() < 30 || !has(b, 12, "VP8")) return std::nullopt;
    switch (b[15]) {
        case ' ':  // lossy: the key frame's start code, then 14-bit sizes with 2 scaling bits
            if (!has(b, 23, "\x9d\x01\x2a")) return std::nullopt;
            return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
        case 'L': {  // lossless: a signature byte, then 14 bits each of width - 1 and height - 1
            if (at(b, 20) != 0x2F) return std::nullopt;
            const std::uint32_t b21 = at(b, 21), b22 = at(b, 22), b23 = at(b, 23), b24 = at(b, 24);
            // The width takes all of b21 and the low 6 bits of b22; the height takes the top 2
            // bits of b22, then b23 and the low 4 bits of b24. Bytes 63 40 0C 00 (hex) give 0x63 +
            // 1 = 100 wide and (0x0C40 >> 6) + 1 = 50 high.
            return Size{(b21 | (b22 & 0x3F) << 8) + 1, (((b22 | b23 << 8 | b24 << 16) >> 6) & 0x3FFF) + 1};
        }
        case 'X':  // extended: the canvas size minus one, 24 bits each
            // Bytes 7F 07 00 (hex) read as 0x077F = 1919, so the width is 1920.
            return Size{le24(b, 24) + 1, le24(b, 27) + 1};
        default:
            return std::nullopt;
    }
}

bool is_start_of_frame(std::uint8_t m) {
    // The gaps are markers in the same range that start no frame: C4 defines Huffman tables, C8 is
    // reserved and CC sets arithmetic coding conditions.
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

// Walks the markers from the one after start-of-image to the first
// start-of-frame segment, which holds the height and the width.
std::optional<Size> jpeg_size(std::string_view b) {
    const std::size_t n = b.size();
    if (n < 6) return std::nullopt;
    // Skips the two bytes of the start-of-image marker.
    std::size_t i = 2;
    for (;;) {
        // Stray bytes between segments are stepped over one at a time until the next 0xFF.
        if (at(b, i) != 0xFF) {
            if (++i + 3 >= n) return std::nullopt;
            continue;
        }
        ++i;
        while (i < n && at(b, i) == 0xFF) ++i;
        if (i == n) i = n - 1;  // fill bytes up to the end: the last one is the marker
        const std::uint8_t m = at(b, i);
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {  // markers without a length
            if (++i + 3 >= n) return std::nullopt;
            continue;
        }
        if (i + 2 >= n) return std::nullopt;
        if (is_start_of_frame(m)) {
            if (i + 8 > n) return std::nullopt;
            // From the marker at i, the length takes i + 1 and i + 2, the sample precision i + 3,
            // the height i + 4 and the width i + 6, so the two are swapped here into (width,
            // height).
            return Size{be16(b, i + 6), be16(b, i + 4)};
        }
        // The length counts its own two bytes but not the marker. With the marker at 3 and a
        // length of 16, i becomes 20, the next 0xFF. Even a length of 0 moves i forward, so the
        // walk ends.
        i += 1 + be16(b, i + 1);
        if (i + 3 >= n) return std::nullopt;
    }
}

}  // namespace

namespace {

struct KindText {
    std::string_view name, ext, mime;
};

KindText text_of(ImageKind kind) {
    switch (kind) {
        case ImageKind::Png:
            return {"Png", "png", "image/png"};
        case ImageKind::Jpeg:
            return {"Jpeg", "jpg", "image/jpeg"};
        case ImageKind::Webp:
            return {"Webp", "webp", "image/webp"};
    }
    // Reached only by a value outside the enumerators; all three texts are then empty.
    return {};
}

}  // namespace

std::string_view kind_name(ImageKind kind) { return text_of(kind).name; }
std::string_view kind_ext(ImageKind kind) { return text_of(kind).ext; }
std::string_view kind_mime(ImageKind kind) { return text_of(kind).mime; }

bool looks_like_svg(std::string_view bytes) {
    const auto window = bytes.substr(0, std::min(bytes.size(), kSvgWindow));
    constexpr std::string_view tag = "<svg";
    if (window.size() < tag.size()) return false;
    // With a full window of 512 bytes the last start tried is 508; a tag that begins at 509 is cut
    // off and not found.
    for (std::size_t i = 0; i + tag.size() <= window.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            char c = window[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == tag[k];
        }
        if (same) return true;
    }
    return false;
}

std::optional<ImageKind> sniff(std::string_view bytes) {
    if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngMagic) return ImageKind::Png;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return ImageKind::Jpeg;
    if (bytes.size() >= 12 && has(bytes, 0, "RIFF") && has(bytes, 8, "WEBP")) return ImageKind::Webp;
    if (bytes.size() < 4) return std::nullopt;
    // This only decides whether to log: an SVG and any other unknown content both yield none.
    if (looks_like_svg(bytes)) {
        kLog.warn("Rejected an SVG upload: SVG executes inline script when served same-origin.");
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(ImageKind kind, std::string_view bytes) {
    switch (kind) {
        case ImageKind::Png:
            return png_size(bytes);
        case ImageKind::Jpeg:
            return jpeg_size(bytes);
        case ImageKind::Webp:
            return webp_size(bytes);
    }
    return std::nullopt;
}

}  // namespace velmora::parts::assets
