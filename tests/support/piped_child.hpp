#pragma once
// A child process that a test talks to by lines: its standard input and
// output are pipes to the test, its standard error is the test's.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class PipedChild {
public:
    // Starts argv[0] (a path) with `argv`. A child that cannot be started
    // leaves ok() false.
    explicit PipedChild(std::vector<std::string> argv);
    // Ends the child's input, gives it 5 s to end, then kills it.
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes `line` and a newline; false when the child no longer reads.
    bool write_line(std::string_view line);
    // The next line (without its newline); none when none came within
    // `wait`, or the child's output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds wait);
    // Ends the child's input.
    void close_input();
    // Kills the child and reaps it at once.
    void kill();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace velmora::test
