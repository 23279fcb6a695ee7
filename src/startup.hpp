#pragma once
// The command line and the start-up sequence.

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

// The start-up sequence; `runtime` is already being run by the workers.
[[noreturn]] void async_main(boost::asio::io_context& runtime);

}  // namespace velmora::app
