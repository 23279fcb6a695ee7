#pragma once
// The home-screen application, compiled into the program: each file of
// src/web_server/ui by its path relative to that folder, the script and the
// stylesheet under names that carry their digest ("assets/index-<8 hex>.js").

#include <optional>
#include <span>
#include <string_view>

namespace velmora::web_server {

struct EmbeddedFile {
    std::string_view path;   // "index.html", "assets/index-0123abcd.js"
    std::string_view bytes;  // static: valid for the life of the program
};

// Every embedded file (written by the build, see src/web_server/embed_ui.cmake).
std::span<const EmbeddedFile> BUILD_DIR();

// The file at `path`, compared by path components, so that repeated slashes
// count as one ("assets//x.js" is "assets/x.js"); a directory is not a file.
std::optional<std::string_view> find_embedded(std::string_view path);

// The Content-Type of a served file, by the text after the last "." of its
// path (letter case counts): js, css, png, jpg/jpeg, html, json; anything
// else is "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace velmora::web_server
