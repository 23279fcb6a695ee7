/*
 * Writes the program-state report as JSON text, one object per program in the order of the report.
 */
#include "parts/cc/program_overview.hpp"

#include "common/json.hpp"

namespace velmora::parts::cc {

std::string to_json_text(const ProgramOverviewResponse& report) {
    common::json::OrderedJson programs = common::json::OrderedJson::array();
    for (const auto& p : report.programs) {
        common::json::OrderedJson entry;
        entry["id"] = p.id;
        entry["name"] = p.name;
        entry["state"] = p.state;
        // With no creation time the key stays and holds null, so each entry has the same four
        // keys.
        entry["createdAt"] =
            p.created_at ? common::json::OrderedJson(*p.created_at) : common::json::OrderedJson(nullptr);
        programs.push_back(std::move(entry));
    }
    common::json::OrderedJson body;
    body["programs"] = std::move(programs);
    return common::json::to_text(body);
}

}  // namespace velmora::parts::cc
