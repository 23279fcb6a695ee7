#include "parts/deploy/docker/progress.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::deploy::docker {

std::optional<std::string> progress_line_error(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    if (auto d = doc.find("errorDetail"); d != doc.end() && d->is_object()) {
        if (auto m = d->find("message"); m != d->end() && m->is_string()) return m->get<std::string>();
    }
    if (auto e = doc.find("error"); e != doc.end() && e->is_string()) return e->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> ProgressLines::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
        auto error = progress_line_error(std::string_view(pending_).substr(start, nl - start));
        start = nl + 1;
        if (error) return error;
    }
    pending_.erase(0, start);
    return std::nullopt;
}

std::optional<std::string> ProgressLines::finish() {
    auto error = progress_line_error(pending_);
    pending_.clear();
    return error;
}

}  // namespace velmora::parts::deploy::docker
