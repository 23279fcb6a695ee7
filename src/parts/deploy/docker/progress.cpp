/*
 * Finds the error message in an image pull's progress stream, whose pieces may be cut at any byte.
 * feed() keeps an unfinished line in pending_ between calls and gives each completed line within
 * the limit to progress_line_error(). finish() does the same with what is left over, so it belongs
 * after the last feed().
 */
#include "parts/deploy/docker/progress.hpp"

#include "common/json.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::deploy::docker {

std::optional<std::string> progress_line_error(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
    const auto doc = common::json::parse_lenient(line);
    if (!doc.is_object()) return std::nullopt;
    if (auto d = doc.find("errorDetail"); d != doc.end() && d->is_object()) {
        if (auto m = d->find("message"); m != d->end() && m->is_string()) return m->get<std::string>();
    }
    if (auto e = doc.find("error"); e != doc.end() && e->is_string()) return e->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> ProgressLines::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        // Checked before the append, so pending_ never grows past kMaxLine: with 65530 bytes held,
        // a piece of 6 still fits (65536) and one of 7 starts the skipping.
        if (!skipping_ && pending_.size() + piece.size() > kMaxLine) {
            skipping_ = true;
            pending_.clear();
        }
        if (!skipping_) pending_.append(piece);
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
        const bool skipped = skipping_;
        skipping_ = false;
        if (skipped) continue;
        auto error = progress_line_error(pending_);
        pending_.clear();
        // The rest of `bytes` is dropped here, so feeding on after an error misses those lines.
        if (error) return error;
    }
    return std::nullopt;
}

std::optional<std::string> ProgressLines::finish() {
    if (skipping_) {
        skipping_ = false;
        pending_.clear();
        return std::nullopt;
    }
    auto error = progress_line_error(pending_);
    pending_.clear();
    return error;
}

}  // namespace velmora::parts::deploy::docker
