/*
 * Renders an upload error as its kind's name plus the fields that kind uses, passing the texts of
 * Stream and Io through debug_quoted.
 */
#include "parts/assets/upload_error.hpp"

#include "parts/assets/debug_text.hpp"

#include <fmt/format.h>

namespace velmora::parts::assets {

std::string UploadError::debug() const {
    switch (kind) {
        case Kind::Empty:
            return "Empty";
        case Kind::TooLarge:
            return "TooLarge";
        case Kind::Stalled:
            return "Stalled";
        case Kind::UnsupportedType:
            return "UnsupportedType";
        case Kind::DimensionsTooLarge:
            return fmt::format("DimensionsTooLarge({}, {})", width, height);
        case Kind::Stream:
            return fmt::format("Stream({})", debug_quoted(text));
        case Kind::Io:
            return fmt::format("Io({})", debug_quoted(text));
    }
    // Reached only when kind holds a value outside the enumeration, since each case above returns.
    return "";
}

}  // namespace velmora::parts::assets
