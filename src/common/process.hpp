#pragma once
// Runs a host program to completion and captures what it prints.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::common {

struct ProcessOutput {
    // The exit status, or none when a signal ended the program.
    std::optional<int> exit_code;
    int signal = 0;
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, raw bytes

    bool success() const { return exit_code == 0; }
};

struct ProcessOptions {
    // Written to the program's standard input, which is then closed. Without
    // it the program reads /dev/null.
    std::optional<std::string> input;
};

// Starts argv[0] (looked up on PATH when it has no "/") with the arguments
// argv[1..], waits for it, and returns its status and output. Only a failure
// to start the program is an error; a non-zero exit is a result.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The same on the blocking pool.
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv,
                                                                ProcessOptions opts = {});

}  // namespace velmora::common
