#include "terminal/pty/pty.hpp"

#include "terminal/framing/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

extern char** environ;

namespace edge_terminal::pty {
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Direct system calls: Debian 12's <sys/pidfd.h> declares these without C
// linkage, so its wrappers cannot be linked from C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_through(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

ErrorCode os_error(int e) { return {e, boost::system::system_category()}; }

// The agent's environment with TERM and HOME replaced.
std::vector<std::string> shell_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TERM=") || entry.starts_with("HOME=")) continue;
        env.emplace_back(entry);
    }
    env.emplace_back("TERM=xterm-256color");
    env.emplace_back("HOME=/root");
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Owns the set-up objects of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What /proc/<pid>/stat tells of a process's place: its state, group and session.
struct ProcessPlace {
    char state = '?';
    pid_t pgrp = 0;
    pid_t session = 0;
};

std::optional<pid_t> pid_of(std::string_view text) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<ProcessPlace> place_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    // The command name (in parentheses, itself possibly holding any byte)
    // is at most 16 bytes; the fields wanted follow it.
    std::array<char, 512> buf{};
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    const std::string_view stat(buf.data(), static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // ") S ppid pgrp session ..."
    std::array<std::string_view, 4> fields{};
    std::size_t at = close + 1;
    for (auto& field : fields) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        const auto end = std::min(stat.find(' ', at), stat.size());
        field = stat.substr(at, end - at);
        at = end;
    }
    const auto pgrp = pid_of(fields[2]);
    const auto session = pid_of(fields[3]);
    if (fields[0].size() != 1 || !pgrp || !session) return std::nullopt;
    return ProcessPlace{fields[0][0], *pgrp, *session};
}

bool alive_in(const ProcessPlace& place, pid_t sid) {
    return place.state != 'Z' && place.state != 'X' && (place.session == sid || place.pgrp == sid);
}

// Reaps a child whose handle was dropped: it has been sent SIGKILL, and the
// pidfd turns readable once it has exited.
void reap_in_background(pid_t pid, asio::posix::stream_descriptor pidfd) {
    auto fd = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd));
    fd->async_wait(asio::posix::descriptor_base::wait_read, [pid, fd](const ErrorCode&) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
    });
}

}  // namespace

OsResult<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return velmora::unexpected(os_error(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return velmora::unexpected(os_error(errno));
    std::array<char, 128> name{};
    if (const int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0)
        return velmora::unexpected(os_error(rc));
    UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return velmora::unexpected(os_error(errno));
    if (set_winsize(master.get(), cols, rows) != 0) return velmora::unexpected(os_error(errno));
    return PtyPair{std::move(master), std::move(slave)};
}

int set_winsize(int fd, std::uint16_t cols, std::uint16_t rows) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    return ::ioctl(fd, TIOCSWINSZ, &ws);
}

OsResult<Child> spawn_shell(const asio::any_io_executor& ex, const std::vector<std::string>& argv,
                            const std::string& cwd, int master, int /*slave*/) {
    if (argv.empty()) return velmora::unexpected(os_error(EINVAL));
    // The child opens the terminal by name: a session leader without a
    // controlling terminal that opens one without O_NOCTTY acquires it.
    std::array<char, 128> slave_name{};
    if (const int rc = ::ptsname_r(master, slave_name.data(), slave_name.size()); rc != 0)
        return velmora::unexpected(os_error(rc));

    SpawnSetup setup;
    // In the child, in this order: a new session (the spawn attribute, which
    // runs before the file actions); the terminal as controlling terminal on
    // standard input; standard output and error duplicated from it; every
    // other descriptor, the agent's slave and master among them, closed
    // (Asio opens some descriptors without close-on-exec).
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, slave_name.data(), O_RDWR, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return velmora::unexpected(os_error(rc));

    std::vector<std::string> args_text = argv;
    std::vector<std::string> env_text = shell_environment();
    auto args = c_strings(args_text);
    auto env = c_strings(env_text);
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data());
    if (rc != 0) return velmora::unexpected(os_error(rc));

    // Nothing else reaps this child, so the pid names it until we do.
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd.valid()) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return velmora::unexpected(os_error(e));
    }
    ErrorCode ec;
    asio::posix::stream_descriptor watched(ex);
    watched.assign(pidfd.get(), ec);
    if (ec) {
        kill_through(pidfd.get());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return velmora::unexpected(ec);
    }
    pidfd.release();
    return Child(pid, std::move(watched));
}

std::vector<pid_t> session_processes(pid_t sid) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = pid_of(entry->d_name);
        if (!pid) continue;
        const auto place = place_of(*pid);
        if (place && alive_in(*place, sid)) found.push_back(*pid);
    }
    ::closedir(dir);
    return found;
}

void kill_session(pid_t sid) {
    for (int round = 0; round < 4; ++round) {
        const auto pids = session_processes(sid);
        if (pids.empty()) return;
        for (const pid_t pid : pids) {
            // Held through a pidfd, the pid cannot pass to another process
            // between the check and the signal.
            const UniqueFd pidfd(open_pidfd(pid));
            if (!pidfd.valid()) continue;
            const auto place = place_of(pid);
            if (place && alive_in(*place, sid)) kill_through(pidfd.get());
        }
    }
}

Child::~Child() {
    if (reaped_ || !pidfd_.is_open()) return;
    // The shell is not reaped yet, so its pid still names its session.
    kill_session(pid_);
    kill_through(pidfd_.native_handle());
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) return;
    reap_in_background(pid_, std::move(pidfd_));
}

bool Child::exited() {
    if (reaped_) return true;
    pollfd p{pidfd_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

asio::awaitable<void> Child::wait_exited() {
    if (exited()) co_return;
    auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    (void)ec;
}

asio::awaitable<OsResult<int>> Child::wait() {
    // Once reaped, the pid may name another process: it is not waited for again.
    if (reaped_) co_return status_;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            co_return status;
        }
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            reaped_ = e == ECHILD;  // reaped elsewhere: nothing left to kill
            co_return velmora::unexpected(os_error(e));
        }
        if (r < 0) continue;
        auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        if (ec) co_return velmora::unexpected(ec);
    }
}

OsResult<PtyMaster> PtyMaster::open(const asio::any_io_executor& ex, UniqueFd master) {
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return velmora::unexpected(os_error(errno));
    ErrorCode ec;
    asio::posix::stream_descriptor fd(ex);
    fd.assign(master.get(), ec);
    if (ec) return velmora::unexpected(ec);
    master.release();
    return PtyMaster(std::move(fd));
}

OsResult<std::size_t> PtyMaster::read_now(asio::mutable_buffer buf) {
    for (;;) {
        const ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return std::size_t{0};
        if (errno == EWOULDBLOCK || errno == EAGAIN) return velmora::unexpected(ErrorCode(asio::error::would_block));
        return velmora::unexpected(os_error(errno));
    }
}

asio::awaitable<void> PtyMaster::wait_readable() {
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    (void)ec;
}

asio::awaitable<OsResult<void>> PtyMaster::write_all(asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(fd_, buf, kTuple);
    if (ec) co_return velmora::unexpected(ec);
    if (n != buf.size()) co_return velmora::unexpected(framing::write_zero_error());
    co_return OsResult<void>{};
}

}  // namespace edge_terminal::pty
