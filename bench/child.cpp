/*
 * Starts a program with its standard output on a pipe and hands that output on line by line. The
 * constructor spawns the program and starts a thread that reads the pipe until it ends. The
 * destructor kills the program first, which lets the pipe end, and then joins the thread.
 */
#include "bench/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmora::bench {

Child::Child(const std::vector<std::string>& argv, std::function<void(const std::string&)> on_line) {
    int out[2];
    // Both ends close on exec; only the copy that dup2 makes as descriptor 1 stays open in the
    // program.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so strerror takes rc and not errno.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
    }
    reader_ = std::thread([fd = out[0], on_line = std::move(on_line)] {
        std::string pending;
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                on_line(pending.substr(start, nl - start));
            // An unfinished line stays in pending: after "ab\ncd" the callback gets "ab", and "cd"
            // waits for more.
            pending.erase(0, start);
        }
        ::close(fd);
    });
}

void Child::kill() {
    // reaped_ keeps a second call from signalling a process id that the system may have given away
    // again.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
    }
}

Child::~Child() {
    kill();
    if (reader_.joinable()) reader_.join();
}

}  // namespace velmora::bench
