#pragma once
// The program-state report's body: every program assigned to this device with
// the state of its container.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::parts::cc {

struct ProgramOverview {
    std::string id;
    std::string name;
    std::string state;                       // the container's state, or "not-deployed"
    std::optional<std::int64_t> created_at;  // none when there is no container
};

struct ProgramOverviewResponse {
    std::vector<ProgramOverview> programs;
};

// {"programs":[{"id":…,"name":…,"state":…,"createdAt":…},…]}, compact, keys in
// that order.
std::string to_json_text(const ProgramOverviewResponse& report);

}  // namespace velmora::parts::cc
