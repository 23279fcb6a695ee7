#pragma once
// The command dispatcher: runs one command's handler to the end and returns.
// Every failure is logged here or in the handler; nothing is reported to the
// caller, which then decides on the acknowledgement.

#include "channel_manager/manager.hpp"
#include "common/json.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/cc/cc_handler/message_envelope.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora::parts::cc {

// What the handlers use of the agent's context: deployments update the
// program channels and report their builds; container starts, stops and
// removals ask for a log refresh; both go through the agent's Docker client.
// Every handler reads the configuration afresh from `config`.
struct CommandHandles {
    channel_manager::manager::ChannelManagerHandle channels;
    cc_global::RefreshProgramLogs refresh;
    deploy::docker::Client docker;
    config::ConfigSource config;
    deploy::build_report::BuildReports builds;
};

boost::asio::awaitable<void> dispatch_command(cc_handler::Command command, CommandHandles handles);

// The same for a command payload not yet read.
boost::asio::awaitable<void> parse_and_switch_message(std::string payload, CommandHandles handles);

// "deploy:advise": reads the manifest and deploys it.
boost::asio::awaitable<void> handle_deployment_advise_message(common::json::Json data, CommandHandles handles);

// "request:program-overview": one program-state report, as the pusher makes it.
boost::asio::awaitable<void> handle_request_program_overview_message(config::ConfigSource config,
                                                                     deploy::docker::Client docker);

}  // namespace velmora::parts::cc
