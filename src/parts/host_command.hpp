#pragma once
// The host programs that the agent runs (ip, sudo, wg-quick, sysctl, chmod,
// systemd-run): none of them may hang the agent or reach its terminal.

#include "common/process.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts {

// A host command that has not exited after this long is killed (with what it
// started).
inline constexpr std::chrono::seconds kHostCommandTimeout{120};

// Runs argv[0] (looked up on PATH) with its arguments, without a shell, on the
// blocking pool: in a session of its own (so `sudo` can never prompt on a
// terminal), inheriting no descriptor of the agent, killed at its deadline.
// Only a failure to start the program is an error.
boost::asio::awaitable<Result<common::ProcessOutput>> run_host_command(std::vector<std::string> argv);

// A command's output as a log line may hold it: text (invalid UTF-8
// replaced) without surrounding white space, every 44-character Base64 key
// replaced by "<redacted>", control characters escaped (one line), at most
// 1 KiB.
std::string output_for_log(std::string_view bytes);

// Why a finished command counts as failed, for a log line: its standard error
// as output_for_log gives it, after "killed by signal <n> (SIG<name>)" when a
// signal ended it; or that it was killed at its deadline.
std::string failure_text(const common::ProcessOutput& out);

}  // namespace velmora::parts
