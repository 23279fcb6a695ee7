/*
 * Looks up files compiled into the program and names their content type. A lookup splits both
 * paths into components and scans the list from BUILD_DIR() for an equal sequence; the result is a
 * view of static bytes, so nothing is copied.
 */
#include "web_server/embedded.hpp"

#include <vector>

namespace velmora::web_server {
namespace {

// The path's components, without empty ones; "." after the first component
// names nothing of its own.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        // "/a/./b" gives a, b, while "./a" keeps its leading "."; ".." stays an ordinary component
        // and is not resolved.
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> find_embedded(std::string_view path) {
    const auto wanted = components(path);
    if (wanted.empty()) return std::nullopt;
    for (const auto& file : BUILD_DIR()) {
        if (components(file.path) == wanted) return file.bytes;
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (ext == "js") return "application/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "html") return "text/html";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

}  // namespace velmora::web_server
