#pragma once
// The two process-wide flags through which the long-lived tasks coordinate.
// Each is one byte behind a FIFO asynchronous mutex, shared by reference count;
// start-up creates both and every holder keeps a clone of the handle.
// Command and control, deployment and the tunnels all hold them, so they live
// in the lowest layer of src/parts rather than in cc/.

#include "common/async.hpp"
#include "common/channel.hpp"

#include <cstdint>
#include <memory>

namespace velmora::parts::cc_global {

// Set after every store of either flag, so that a task that acts on them can
// wait for a change instead of polling; it then re-reads them through their
// locks. (Writers that write through lock() set it themselves.)
inline common::Watch<int>& flag_changes() {
    static common::Watch<int> changes{0};
    return changes;
}

template <class Tag>
struct SharedByte : common::AsyncLocked<std::uint8_t> {
    using common::AsyncLocked<std::uint8_t>::AsyncLocked;

    // Lock, write, unlock, then tell the flag waiters.
    boost::asio::awaitable<void> store(std::uint8_t v) {
        co_await common::AsyncLocked<std::uint8_t>::store(v);
        flag_changes().set(0);
    }
};

struct ConnectionModeTag;
struct RefreshProgramLogsTag;

// 1 = autonomous, 0 = online. Written only by the mode watcher.
using ConnectionMode = std::shared_ptr<SharedByte<ConnectionModeTag>>;
inline constexpr std::uint8_t kAutonomous = 1;
inline constexpr std::uint8_t kOnline = 0;

// 0 = a restart of program-log streaming is wanted, 1 = none pending.
using RefreshProgramLogs = std::shared_ptr<SharedByte<RefreshProgramLogsTag>>;
inline constexpr std::uint8_t kRefreshWanted = 0;
inline constexpr std::uint8_t kNoRefreshPending = 1;

inline ConnectionMode make_connection_mode() {
    return std::make_shared<SharedByte<ConnectionModeTag>>(kAutonomous);
}
inline RefreshProgramLogs make_refresh_program_logs() {
    return std::make_shared<SharedByte<RefreshProgramLogsTag>>(kNoRefreshPending);
}

}  // namespace velmora::parts::cc_global
