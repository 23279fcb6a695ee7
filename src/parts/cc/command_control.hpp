#pragma once
// The entry point of the command-and-control subsystem: start-up builds it
// once and runs its initialisation, which starts the subsystem's long-lived
// tasks. None of them is ever stopped or joined.

#include "channel_manager/manager.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velmora::parts::cc {

class CommandControl {
public:
    // Loads the configuration from `source` (twice, as the component's two
    // fields) and creates an HTTPS client; a missing or malformed file ends
    // the process. The subsystem's tasks read the configuration from `source`.
    static CommandControl create(config::ConfigSource source);

    // Starts `channels` and the subsystem's tasks, handing each the handles
    // it uses, and returns; never fails. Deployments report on `builds`.
    boost::asio::awaitable<Result<void>> initialize(cc_global::ConnectionMode mode,
                                                    cc_global::RefreshProgramLogs refresh,
                                                    channel_manager::manager::ChannelManagerHandle channels,
                                                    deploy::docker::Client docker,
                                                    deploy::build_report::BuildReports builds);

    // The mode watcher's period; tests shorten it.
    std::chrono::steady_clock::duration mode_watch_period = std::chrono::seconds(4);
    // The program-state pusher's period; tests shorten it.
    std::chrono::steady_clock::duration program_state_period = std::chrono::seconds(5);

private:
    CommandControl(config::ConfigSource source, api::AgentApi api, config::AgentConfig config)
        : source_(std::move(source)), api_(std::move(api)), config_(std::move(config)) {}

    config::ConfigSource source_;
    api::AgentApi api_;
    config::AgentConfig config_;
};

// The program-channel manager over the cloud's channel grants (asked with the
// configuration `source` holds now), which asks for a log refresh on
// `refresh`; not started yet: CommandControl::initialize starts it. Tests
// shorten its periods.
channel_manager::manager::ChannelManagerHandle make_channel_manager(
    const config::ConfigSource& source, cc_global::RefreshProgramLogs refresh,
    channel_manager::manager::ChannelPeriods periods = {});

}  // namespace velmora::parts::cc
