#pragma once
// Whether a shell the tests started is still there.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace edge_terminal::test {

// Gone for good: not running, and not a zombie either.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits (briefly, in small steps) until `pid` no longer exists, not even as a zombie.
inline bool wait_gone(pid_t pid) {
    for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_gone(pid);
}

}  // namespace edge_terminal::test
