#pragma once
// The command line and the start-up sequence.

#include "channel_manager/manager.hpp"
#include "common/result.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <ostream>

namespace velmora::app {

// The handles that the agent's long-lived tasks share, built once by the
// start-up sequence and kept for the life of the process. No task gets the
// whole context: each is handed the pieces it uses.
struct AgentContext {
    parts::cc_global::ConnectionMode mode;
    parts::cc_global::RefreshProgramLogs refresh;
    // The program channels; started by command and control.
    channel_manager::manager::ChannelManagerHandle channels;
    // The one Docker Engine client: its API version is asked of the daemon
    // once, and again only after the daemon could not be reached.
    parts::deploy::docker::Client docker;
    // Where the configuration lives; each operation reads it afresh.
    parts::config::ConfigSource config;
    // The builds of the deployments in flight, which a stop ends.
    parts::deploy::build_report::BuildReports builds;
};

// Parses the command line and runs the chosen command; returns the exit status
// of the commands that return ("version", help, usage errors).
int run_command_line(int argc, char** argv);

// "start": creates the runtime (one worker thread per processor) and runs the
// start-up sequence on the calling thread. Never returns.
[[noreturn]] void start_main_runtime();

// "version": the version, variant and capability lines.
void get_version(std::ostream& out);

// The start-up sequence; `runtime` is already being run by the workers. An
// exception that escapes it ends the process with status 101 and a diagnostic.
[[noreturn]] void async_main(boost::asio::io_context& runtime);

// Runs one step of the start-up sequence on the runtime and waits for it on
// the calling thread. An exception that escapes the step becomes its error,
// with the exception's text.
Result<void> run_start_up_step(boost::asio::io_context& runtime, boost::asio::awaitable<Result<void>> step);

}  // namespace velmora::app
