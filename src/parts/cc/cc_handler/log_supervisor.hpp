#pragma once
// Starts and stops program-log streaming: one program-logs task at a time,
// running while the agent is online and restarted whenever a refresh is asked
// for; it starts one log task per program that has a container.

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/cc/program_logs/streaming.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velmora::parts::cc::cc_handler {

struct LogSupervisorPeriods {
    // A program-logs task that ended by itself (the cloud could not be asked
    // for the programs) is started again, at most this often.
    std::chrono::steady_clock::duration restart_ended = std::chrono::seconds(5);
    program_logs::StreamPeriods stream;
};

// The program-logs task: one log task per device program with a container,
// then waits for the stop signal. The device's programs are asked of the
// cloud with the configuration read from `config`; `starting` is released
// once the programs to follow are known.
boost::asio::awaitable<void> send_program_logs(config::ConfigSource config,
                                               channel_manager::manager::ChannelManagerHandle channels,
                                               deploy::docker::Client docker, program_logs::StopSignal stop,
                                               program_logs::FollowersStarting starting,
                                               program_logs::StreamPeriods periods = {});

// The supervisor. It wakes on every change of the two flags and on the end of
// its task, and reads the flags through their locks: it acts between commands.
// Runs for ever.
// Its tasks send on `channels` the logs that `docker` follows.
boost::asio::awaitable<void> supervise_program_logs(cc_global::ConnectionMode mode, config::ConfigSource config,
                                                    channel_manager::manager::ChannelManagerHandle channels,
                                                    cc_global::RefreshProgramLogs refresh,
                                                    deploy::docker::Client docker, LogSupervisorPeriods periods = {});

}  // namespace velmora::parts::cc::cc_handler
