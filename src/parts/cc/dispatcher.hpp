#pragma once
// The command dispatcher: reads one command payload, runs its handler to the
// end and returns. Every failure is logged here or in the handler; nothing is
// reported to the caller, which then decides on the acknowledgement.

#include "channel_manager/manager.hpp"
#include "common/json.hpp"
#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora::parts::cc {

boost::asio::awaitable<void> parse_and_switch_message(std::string payload,
                                                      channel_manager::manager::ChannelManagerHandle channels,
                                                      cc_global::RefreshProgramLogs refresh);

// "deploy:advise": reads the manifest and deploys it.
boost::asio::awaitable<void> handle_deployment_advise_message(common::json::Json data,
                                                              channel_manager::manager::ChannelManagerHandle channels,
                                                              cc_global::RefreshProgramLogs refresh);

}  // namespace velmora::parts::cc
