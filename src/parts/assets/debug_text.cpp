#include "parts/assets/debug_text.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::assets {

std::string debug_quoted(std::string_view text) {
    // JSON's string escapes are the debug form's: \" \\ \n \t and \u00XX for
    // the other control characters. Ill-formed UTF-8 becomes U+FFFD.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::parts::assets
