#include "common/process.hpp"

#include "common/async.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

extern char** environ;

namespace velmora::common {
namespace {

using Fd = UniqueFd;

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return true;
}

std::string errno_text(int e) { return std::strerror(e); }

// How long the pipes are still read once the program has exited: its last
// output is in them, unless something it started in the background holds
// them open.
constexpr std::chrono::seconds kOutputDrain{1};

// Waits for the child; its wait status, or none (errno set).
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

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
    // Asio opens its sockets without close-on-exec: close whatever else the
    // agent holds, so that no child keeps a connection or a file alive.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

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

    // Readable once the child has exited; the child stays unreaped (and its
    // pid and group its own) until the waitpid below.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited.valid()) {
        const int e = errno;
        ::kill(opts.new_session ? -pid : pid, SIGKILL);
        reap(pid);
        return fail("failed to watch " + argv[0] + ": " + errno_text(e));
    }

    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> deadline =
        opts.timeout ? std::optional(Clock::now() + *opts.timeout) : std::nullopt;
    // Once the child has exited, what it left running may hold the pipes: read
    // them until this point at most.
    std::optional<Clock::time_point> drain_until;

    std::array<char, 16384> buf;
    while (true) {
        std::optional<Clock::time_point> until = drain_until ? drain_until : deadline;
        if (drain_until && out_r.get() < 0 && err_r.get() < 0) break;
        if (until && *until <= Clock::now()) {
            if (drain_until) break;
            // Not yet reaped, so the pid (and its group) still name this
            // child and nothing else.
            ::kill(opts.new_session ? -pid : pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        int wait_ms = -1;
        if (until) {
            // Rounded up, so that the loop never spins on a zero wait.
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count(),
                std::numeric_limits<int>::max()));
        }
        std::array<pollfd, 4> fds{{{out_r.get(), POLLIN, 0},
                                   {err_r.get(), POLLIN, 0},
                                   {in_w.get(), POLLOUT, 0},
                                   {drain_until ? -1 : exited.get(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ::kill(opts.new_session ? -pid : pid, SIGKILL);
            break;
        }
        if (ready == 0) continue;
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
        if (fds[3].revents != 0) {
            drain_until = Clock::now() + kOutputDrain;
            in_w.reset();
        }
    }
    // Whatever still holds the pipes is not the program: stop reading, keep
    // what was read, and leave it running.
    out_r.reset();
    err_r.reset();
    in_w.reset();

    auto status = reap(pid);
    if (!status) return fail("failed to wait for " + argv[0] + ": " + errno_text(errno));
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    return result;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv, ProcessOptions opts) {
    // The frame of this coroutine keeps argv and opts alive.
    auto run = [&argv, &opts] { return run_process(argv, opts); };
    co_return co_await run_blocking(std::move(run));
}

}  // namespace velmora::common
