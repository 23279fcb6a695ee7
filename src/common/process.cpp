#include "common/process.hpp"

#include "common/async.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::common {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return true;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (argv.empty()) return fail("no program given");

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(in_r, in_w))
        return fail("failed to start " + argv[0] + ": " + errno_text(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.input) {
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);

    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("failed to start " + argv[0] + ": " + errno_text(rc));

    out_w.reset();
    err_w.reset();
    in_r.reset();

    ProcessOutput result;
    std::string_view pending_input = opts.input ? std::string_view(*opts.input) : std::string_view();
    if (pending_input.empty()) in_w.reset();
    else ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

    std::array<char, 16384> buf;
    while (out_r.get() >= 0 || err_r.get() >= 0) {
        std::array<pollfd, 3> fds{{{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {in_w.get(), POLLOUT, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[static_cast<std::size_t>(k)].revents == 0) continue;
            Fd& fd = k == 0 ? out_r : err_r;
            std::string& sink = k == 0 ? result.out : result.err;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) sink.append(buf.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) fd.reset();
        }
        if (fds[2].revents != 0) {
            const ssize_t n = ::write(in_w.get(), pending_input.data(), pending_input.size());
            if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || pending_input.empty()) in_w.reset();
        }
    }
    in_w.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("failed to wait for " + argv[0] + ": " + errno_text(errno));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv, ProcessOptions opts) {
    auto run = [argv = std::move(argv), opts = std::move(opts)] { return run_process(argv, opts); };
    co_return co_await run_blocking(std::move(run));
}

}  // namespace velmora::common
