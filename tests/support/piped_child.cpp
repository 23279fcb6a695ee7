/*
 * Runs a child process over two pipes and exchanges newline-ended text with it. The constructor
 * wires the pipes and spawns; write_line sends whole lines; read_line cuts lines out of pending_,
 * which carries surplus bytes from one call to the next. The destructor ends the input before it
 * waits, so that a child reading to end of file can finish by itself.
 */
#include "support/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace velmora::test {

PipedChild::PipedChild(std::vector<std::string> argv) {
    // A child that ends early must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies that dup2 makes
    // at 0 and 1 lose the flag and survive. A stray write end in the child would hide the end of
    // its input.
    if (argv.empty() || ::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
}

PipedChild::~PipedChild() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    int status = 0;
    // 500 polls 10 ms apart make the 5 s of grace.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

bool PipedChild::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // A time-out leaves a partial line in pending_, so a later call can still complete it.
        if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[65536];
        const auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void PipedChild::kill() {
    if (pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from waiting for, or signalling, a process already reaped.
    pid_ = -1;
}

void PipedChild::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

}  // namespace velmora::test
