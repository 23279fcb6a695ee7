#pragma once
// The real agent executable, run as a child process for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// The agent built with the tests (VELMORA_AGENT_BIN).
std::filesystem::path agent_binary();

class AgentProcess {
public:
    // Starts the agent with `args` in `cwd`, with the test's environment plus
    // `env` (a value of nullopt removes the variable). With a `wrapper`, that
    // command (found on PATH) runs with the agent's path and `args` after its
    // own arguments, and must exec the agent in its own process.
    AgentProcess(std::vector<std::string> args, const std::filesystem::path& cwd,
                 std::map<std::string, std::optional<std::string>> env = {}, std::vector<std::string> wrapper = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Waits until standard error holds `text`; false when the time ran out or
    // the process ended without it.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end; its exit status, or none on time-out
    // (-signal when a signal ended it).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void kill();
    pid_t pid() const { return pid_; }

    std::string stderr_text();
    std::string stdout_text();
    // The lines of standard error that hold `text`.
    std::vector<std::string> stderr_lines_with(const std::string& text);

private:
    void reap_locked();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    int readers_open_ = 2;
    std::thread out_reader_, err_reader_;
};

}  // namespace velmora::test
