#pragma once
// Whether a process the tests started is still there.

#include "support/eventually.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace edge_terminal::test {

// Gone for good: not running, and not a zombie either.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Not running any more: gone, or a zombie. (An orphan's zombie waits for
// the init process, which may never reap it.)
inline bool process_ended(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return process_gone(pid);
    return stat[name_end + 2] == 'Z';
}

using velmora::test::eventually;

// Waits until `pid` no longer exists, not even as a zombie.
inline bool wait_gone(pid_t pid) {
    return eventually([pid] { return process_gone(pid); });
}

// Waits until `pid` no longer runs.
inline bool wait_ended(pid_t pid) {
    return eventually([pid] { return process_ended(pid); });
}

}  // namespace edge_terminal::test
