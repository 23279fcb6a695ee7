#include "terminal/pty/pty.hpp"

#include "terminal/framing/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <memory>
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
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return velmora::unexpected(os_error(e));
    }
    ErrorCode ec;
    asio::posix::stream_descriptor watched(ex);
    watched.assign(pidfd.get(), ec);
    if (ec) {
        kill_through(pidfd.get());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return velmora::unexpected(ec);
    }
    pidfd.release();
    return Child(pid, std::move(watched));
}

Child::~Child() {
    if (reaped_ || !pidfd_.is_open()) return;
    kill_through(pidfd_.native_handle());
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) return;
    reap_in_background(pid_, std::move(pidfd_));
}

asio::awaitable<OsResult<int>> Child::wait() {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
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
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return velmora::unexpected(os_error(errno));
    ErrorCode ec;
    asio::posix::stream_descriptor fd(ex);
    fd.assign(master.get(), ec);
    if (ec) return velmora::unexpected(ec);
    master.release();
    return PtyMaster(std::move(fd));
}

asio::awaitable<OsResult<std::size_t>> PtyMaster::read_some(asio::mutable_buffer buf) {
    auto [ec, n] = co_await fd_.async_read_some(buf, kTuple);
    if (ec == asio::error::eof || ec == boost::system::errc::io_error) co_return std::size_t{0};
    if (ec) co_return velmora::unexpected(ec);
    co_return n;
}

asio::awaitable<OsResult<void>> PtyMaster::write_all(asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(fd_, buf, kTuple);
    if (ec) co_return velmora::unexpected(ec);
    if (n != buf.size()) co_return velmora::unexpected(framing::write_zero_error());
    co_return OsResult<void>{};
}

}  // namespace edge_terminal::pty
