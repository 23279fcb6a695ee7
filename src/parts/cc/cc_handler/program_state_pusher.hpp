#pragma once
// The program-state pusher: the program-state report sent to the cloud on a
// period while the agent is online.

#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velmora::parts::cc::cc_handler {

inline constexpr std::chrono::seconds kProgramStatePeriod{5};

// A report every `period` (first at once, missed ticks back to back) while
// online. Runs for ever.
boost::asio::awaitable<void> send_program_state_to_cloud(
    cc_global::ConnectionMode mode, config::ConfigSource config, deploy::docker::Client docker,
    std::chrono::steady_clock::duration period = kProgramStatePeriod);

}  // namespace velmora::parts::cc::cc_handler
