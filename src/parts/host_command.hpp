#pragma once
// The host programs that the agent runs (ip, sudo, wg-quick, sysctl, chmod,
// systemd-run): none of them may hang the agent or reach its terminal.

#include "common/process.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::parts {

// After this long a host command is killed (with what it started).
inline constexpr std::chrono::seconds kHostCommandTimeout{120};

// Runs argv[0] (looked up on PATH) with its arguments, without a shell, on the
// blocking pool: in a session of its own (so `sudo` can never prompt on a
// terminal), inheriting no descriptor of the agent, killed at its deadline.
// Only a failure to start the program is an error.
boost::asio::awaitable<Result<common::ProcessOutput>> run_host_command(std::vector<std::string> argv);

// Why a finished command counts as failed, for a log line: its standard error
// (invalid UTF-8 replaced, trailing white space removed), or that it was
// killed at its deadline.
std::string failure_text(const common::ProcessOutput& out);

}  // namespace velmora::parts
