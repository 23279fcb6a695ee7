#pragma once
// Why a header-logo upload or removal failed.

#include <cstdint>
#include <string>

namespace velmora::parts::assets {

struct UploadError {
    enum class Kind { Empty, TooLarge, Stalled, UnsupportedType, DimensionsTooLarge, Stream, Io };

    Kind kind = Kind::Io;
    std::uint32_t width = 0;   // DimensionsTooLarge
    std::uint32_t height = 0;  // DimensionsTooLarge
    std::string text;          // Stream: the body error; Io: what failed

    static UploadError of(Kind k) { return UploadError{k, 0, 0, {}}; }
    static UploadError dimensions_too_large(std::uint32_t w, std::uint32_t h) {
        return UploadError{Kind::DimensionsTooLarge, w, h, {}};
    }
    static UploadError stream(std::string t) { return UploadError{Kind::Stream, 0, 0, std::move(t)}; }
    static UploadError io(std::string t) { return UploadError{Kind::Io, 0, 0, std::move(t)}; }

    // The variant's name with its values: Empty, DimensionsTooLarge(9000, 600),
    // Io("rename \"/x/.upload.1.0\": No such file or directory").
    std::string debug() const;

    bool operator==(const UploadError&) const = default;
};

}  // namespace velmora::parts::assets
