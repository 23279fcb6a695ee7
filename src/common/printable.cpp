/*
 * Copies text in one pass, byte by byte, looking one byte ahead only after 0xC2.
 */
#include "common/printable.hpp"

#include <fmt/format.h>

namespace velmora::common {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned: a negative char would count as below 0x20.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') out += "\\n";
        else if (b == '\r') out += "\\r";
        else if (b == '\t') out += "\\t";
        else if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", b);
        else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // A 0xC2 ending the text lands here, unchanged.
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace velmora::common
