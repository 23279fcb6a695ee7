#pragma once
// A reference program run beside the agent (the Docker CLI following a log):
// its standard output is read line by line by a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

class Child {
public:
    // Starts `argv`; `on_line` is called for each line of its standard output
    // (without the newline) on the reader thread.
    Child(const std::vector<std::string>& argv, std::function<void(const std::string&)> on_line);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
};

}  // namespace velmora::bench
