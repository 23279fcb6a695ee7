#pragma once
// Recognising an uploaded image from its first bytes, and reading its width
// and height from its header, by hand: the agent carries no image library.
// Both look only at the bytes they are given (the head of an upload) and
// never read past them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::parts::assets {

enum class ImageKind { Png, Jpeg, Webp };

// "Png", "Jpeg", "Webp": the kind in log lines.
std::string_view kind_name(ImageKind kind);
// The stored file's extension: "png", "jpg", "webp".
std::string_view kind_ext(ImageKind kind);
// "image/png", "image/jpeg", "image/webp".
std::string_view kind_mime(ImageKind kind);

// The bytes an SVG is looked for in.
inline constexpr std::size_t kSvgWindow = 512;

// The kind by its magic bytes; none for anything else. An SVG ("<svg" in any
// letter case wholly within the first 512 bytes) is refused with a warn line:
// served from the device's own origin it would run its scripts there.
std::optional<ImageKind> sniff(std::string_view bytes);

// Whether "<svg" (any letter case) lies wholly within the first 512 bytes.
bool looks_like_svg(std::string_view bytes);

// (width, height) from the image header in `bytes`, or none when the header
// is not there or not understood.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(ImageKind kind, std::string_view bytes);

}  // namespace velmora::parts::assets
