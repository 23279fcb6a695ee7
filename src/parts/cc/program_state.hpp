#pragma once
// The program-state report: built from the device's programs and the
// containers, posted to the cloud every 5 s while online (the pusher,
// cc_handler/program_state_pusher.hpp) and whenever the cloud asks for it.

#include "common/result.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/program_overview.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

namespace velmora::parts::cc::program_state {

// One entry per device program, in the cloud's order; containers of no
// device program are left out.
ProgramOverviewResponse build_report(const std::vector<api::DeviceProgram>& programs,
                                     const std::map<std::string, deploy::docker::ProgramStatus>& containers);

// Builds one report from the containers that `docker` lists and posts it,
// the cloud calls with the configuration read from `config`; failures are
// logged or dropped, never returned.
boost::asio::awaitable<void> send_local_program_state_to_cloud(config::ConfigSource config,
                                                               deploy::docker::Client docker);

// Posts one report; a refused report is logged with its code.
boost::asio::awaitable<Result<void>> push_local_programs_state_to_cloud(config::ConfigSource config,
                                                                        ProgramOverviewResponse report);

}  // namespace velmora::parts::cc::program_state
