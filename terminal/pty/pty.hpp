#pragma once
// Pseudo-terminals and the shells that run on them.
//
// The agent is multi-threaded, so the shell is started with posix_spawn
// (no fork): in a session of its own, with the terminal as its controlling
// terminal, default signal dispositions, an empty signal mask, and no
// descriptor of the agent beyond 0, 1 and 2. Children are reaped through a
// pidfd; the agent installs no SIGCHLD handler.

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace edge_terminal::pty {

using velmora::common::UniqueFd;
using ErrorCode = boost::system::error_code;

template <class T>
using OsResult = velmora::Result<T, ErrorCode>;

struct PtyPair {
    UniqueFd master;
    UniqueFd slave;
};

// Opens a pseudo-terminal pair of `cols` x `rows` cells (pixel sizes 0). Both
// descriptors are close-on-exec, and opening them makes the terminal no one's
// controlling terminal.
OsResult<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows);

// Sets the window size of the terminal open at `fd`; returns the ioctl's status.
int set_winsize(int fd, std::uint16_t cols, std::uint16_t rows);

// A started shell: the leader of a session of its own. Dropping it before it
// has been reaped kills every process of its session (SIGKILL) and reaps the
// shell in the background on the runtime.
class Child {
public:
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Whether the child has exited (reaped or not).
    bool exited();
    // Returns once the child has exited, without reaping it, or when the wait
    // is cancelled.
    boost::asio::awaitable<void> wait_exited();
    // Waits until the child has exited and reaps it. Returns its wait status,
    // or the error of the wait. Never blocks a runtime thread.
    boost::asio::awaitable<OsResult<int>> wait();

private:
    friend OsResult<Child> spawn_shell(const boost::asio::any_io_executor&, const std::vector<std::string>&,
                                       const std::string&, int, int);
    Child(pid_t pid, boost::asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_ = -1;
    boost::asio::posix::stream_descriptor pidfd_;  // readable once the child has exited
    bool reaped_ = false;
    int status_ = 0;  // once reaped
};

// The processes of the session `sid` or of the process group `sid` (a
// process may have left the shell's group, never its session), zombies
// left out. While the leader `sid` has not been reaped, its pid cannot
// be reused, so the id names only that session.
std::vector<pid_t> session_processes(pid_t sid);
// Sends SIGKILL to every process of session_processes(sid), again until
// none is left (one may fork while the others are killed), a few rounds
// at most.
void kill_session(pid_t sid);

// Starts argv[0] (looked up on PATH when it has no "/") with the arguments
// argv[1..] in `cwd` on the terminal whose descriptors are given. The
// environment is the agent's with TERM=xterm-256color and HOME=/root. An
// empty argv is refused (EINVAL).
OsResult<Child> spawn_shell(const boost::asio::any_io_executor& ex, const std::vector<std::string>& argv,
                            const std::string& cwd, int master, int slave);

// The master side of a pseudo-terminal on the runtime's reactor, non-blocking.
// One read and one write may be in progress at a time.
class PtyMaster {
public:
    // Adds non-blocking mode and registers `master`; on failure the
    // descriptor is closed and the error returned.
    static OsResult<PtyMaster> open(const boost::asio::any_io_executor& ex, UniqueFd master);

    // Reads what is available now, without waiting: would_block when
    // nothing is; 0 bytes at the end of the stream (EIO: the last user of
    // the terminal has gone).
    OsResult<std::size_t> read_now(boost::asio::mutable_buffer buf);
    // Returns once there is something to read (or the end), or when the
    // wait is cancelled. Reads nothing, so cancelling it loses nothing.
    boost::asio::awaitable<void> wait_readable();
    // Writes all of `buf`. A write that accepts nothing is an error.
    boost::asio::awaitable<OsResult<void>> write_all(boost::asio::const_buffer buf);

    int native_handle() { return fd_.native_handle(); }

private:
    explicit PtyMaster(boost::asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}
    boost::asio::posix::stream_descriptor fd_;
};

}  // namespace edge_terminal::pty
