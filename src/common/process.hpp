#pragma once
// Runs a host program to completion and captures what it prints.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::common {

struct ProcessOutput {
    // The exit status, or none when a signal ended the program.
    std::optional<int> exit_code;
    int signal = 0;
    // The deadline passed before the program exited: it was killed (signal is
    // then SIGKILL, unless it had just exited) and `out` and `err` hold what
    // it printed until then.
    bool timed_out = false;
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, raw bytes

    bool success() const { return exit_code == 0 && !timed_out; }
};

struct ProcessOptions {
    // Written to the program's standard input, which is then closed. Without
    // it the program reads /dev/null.
    std::optional<std::string> input;
    // Starts the program in a session of its own: it has no controlling
    // terminal (a password prompt cannot reach the agent's terminal), and a
    // deadline kills its whole process group, including what it started.
    bool new_session = false;
    // When the program has not exited after this much time it is killed with
    // SIGKILL and reaped, and the result says timed_out; closing its output
    // early changes nothing. Without a session of its own only the program
    // itself is killed. None: no deadline.
    std::optional<std::chrono::steady_clock::duration> timeout;
};

// Starts argv[0] (looked up on PATH when it has no "/") with the arguments
// argv[1..], waits for it to exit, and returns its status and output. The
// program has ended when its own process has exited: its pipes are then read
// for at most one more second (what it started in the background may hold
// them) and closed, and nothing it left running is killed. The program
// inherits no descriptor of the agent beyond 0, 1 and 2. Only a failure to
// start (or watch) the program is an error; a non-zero exit or a passed
// deadline is a result.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The same on the blocking pool.
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv,
                                                                ProcessOptions opts = {});

}  // namespace velmora::common
