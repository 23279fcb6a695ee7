#pragma once
// The command line and the start-up sequence.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <ostream>

namespace velmora::app {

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
