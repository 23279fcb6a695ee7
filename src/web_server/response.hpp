#pragma once
// An answer of the local web server, before the connection writes it.

#include "parts/assets/store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web_server {

struct Response {
    struct Field {
        std::string name;
        std::string value;
    };

    unsigned status = 200;
    std::vector<Field> headers;  // written in this order; the connection adds Content-Length
    std::string body;
    std::optional<std::string_view> embedded;          // static bytes, sent instead of `body`
    std::unique_ptr<parts::assets::StoredImage> file;  // streamed from the open file instead of `body`
    bool close = false;                                // close the connection after the answer

    std::uint64_t body_size() const;
};

// `status` with "Content-Type: text/plain; charset=utf-8" and `text`.
Response plain(unsigned status, std::string_view text);

// Whether `value` may stand in a header: no control character but the tab,
// so that a value from a stored file can never end the header or add one.
bool is_valid_header_value(std::string_view value);

}  // namespace velmora::web_server
