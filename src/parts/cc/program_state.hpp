#pragma once
// The program-state report: every program assigned to this device with the
// state of its container, posted to the cloud every 5 s while online and
// whenever the cloud asks for it.

#include "common/result.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc_global.hpp"
#include "parts/deploy/docker/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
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

// "request:program-overview": one report, as the pusher makes it.
boost::asio::awaitable<void> handle_request_program_overview_message(deploy::docker::Client docker);

}  // namespace velmora::parts::cc

namespace velmora::parts::cc::program_state {

// One entry per device program, in the cloud's order; containers of no
// device program are left out.
ProgramOverviewResponse build_report(const std::vector<api::DeviceProgram>& programs,
                                     const std::map<std::string, deploy::docker::ProgramStatus>& containers);

// Builds one report from the containers that `docker` lists and posts it;
// failures are logged or dropped, never returned.
boost::asio::awaitable<void> send_local_program_state_to_cloud(deploy::docker::Client docker);

// Posts one report; a refused report is logged with its code.
boost::asio::awaitable<Result<void>> push_local_programs_state_to_cloud(ProgramOverviewResponse report);

}  // namespace velmora::parts::cc::program_state

namespace velmora::parts::cc::cc_handler {

inline constexpr std::chrono::seconds kProgramStatePeriod{5};

// The program-state pusher: a report every `period` (first at once, missed
// ticks back to back) while online. Runs for ever.
boost::asio::awaitable<void> send_program_state_to_cloud(
    cc_global::ConnectionMode mode, deploy::docker::Client docker,
    std::chrono::steady_clock::duration period = kProgramStatePeriod);

}  // namespace velmora::parts::cc::cc_handler
