/*
 * Sizes an answer's body, builds plain-text answers and checks header values byte by byte.
 */
#include "web_server/response.hpp"

namespace velmora::web_server {

std::uint64_t Response::body_size() const {
    if (file) return file->size;
    if (embedded) return embedded->size();
    return body.size();
}

Response plain(unsigned status, std::string_view text) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = std::string(text);
    return r;
}

bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        // Unsigned, so that bytes from 0x80 up pass; where char is signed they would be negative
        // and fail the 0x20 test.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace velmora::web_server
