#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmora::test {

std::filesystem::path agent_binary() {
    const char* p = std::getenv("VELMORA_AGENT_BIN");
    if (p == nullptr) throw std::runtime_error("VELMORA_AGENT_BIN is not set");
    return p;
}

AgentProcess::AgentProcess(std::vector<std::string> args, const std::filesystem::path& cwd,
                           std::map<std::string, std::optional<std::string>> env, std::vector<std::string> wrapper) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string bin = agent_binary().string();
    std::vector<std::string> argv_strings = wrapper;
    argv_strings.push_back(bin);
    for (auto& a : args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const int rc = wrapper.empty()
                       ? ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                       : ::posix_spawnp(&pid_, wrapper.front().c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(rc));
    }
    auto reader = [this](int fd, std::string* sink) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lk(mu_);
            if (n <= 0) {
                --readers_open_;
                cv_.notify_all();
                break;
            }
            sink->append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
    };
    out_reader_ = std::thread(reader, out[0], &out_);
    err_reader_ = std::thread(reader, err[0], &err_);
}

AgentProcess::~AgentProcess() {
    kill();
    wait_exit(std::chrono::seconds(10));
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void AgentProcess::reap_locked() {
    if (status_ || pid_ < 0) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
}

bool AgentProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos || readers_open_ == 0; }) &&
           err_.find(text) != std::string::npos;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            reap_locked();
            // Once it has ended, also wait for the last of its output.
            if (status_ && (readers_open_ == 0 || std::chrono::steady_clock::now() >= end)) return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool AgentProcess::running() {
    std::lock_guard lk(mu_);
    reap_locked();
    return !status_;
}

void AgentProcess::kill() {
    std::lock_guard lk(mu_);
    reap_locked();
    if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string AgentProcess::stderr_text() {
    std::lock_guard lk(mu_);
    return err_;
}

std::string AgentProcess::stdout_text() {
    std::lock_guard lk(mu_);
    return out_;
}

std::vector<std::string> AgentProcess::stderr_lines_with(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(stderr_text());
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace velmora::test
