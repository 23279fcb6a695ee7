#pragma once
// The commands that start, stop and remove a program's container, and the
// failure line for host commands that a command runs.

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "parts/deploy/docker/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velmora::parts::cc::program_control {

// The "data" of "request:start-program": {"programId": "..."} (other keys
// ignored) or ["..."]. The id must also be a valid container name, since it
// names the program's container.
struct StartProgramMessage {
    std::string program_id;
};
// The "data" of "request:stop-program" and "request:remove-program".
struct StopProgramMessage {
    std::string program_id;
};

Result<StartProgramMessage> read_start_program_message(const common::json::Json& data);
Result<StopProgramMessage> read_stop_program_message(const common::json::Json& data);

// Each runs one operation of `docker`, whose change hook asks for a log refresh.
boost::asio::awaitable<void> handle_start_program_message(common::json::Json data,
                                                          deploy::docker::DockerManager docker);
boost::asio::awaitable<void> handle_stop_program_message(common::json::Json data, deploy::docker::DockerManager docker);
boost::asio::awaitable<void> handle_remove_program_message(common::json::Json data,
                                                           deploy::docker::DockerManager docker);

// "<context>. status=exit status: 1 stdout='...' stderr='...'" at error level
// ("status=signal: 9 (SIGKILL)" when a signal ended the command); each output
// as output_for_log (host_command.hpp) gives it.
void log_command_failure(std::string_view context, common::ProcessOutput output);

}  // namespace velmora::parts::cc::program_control
