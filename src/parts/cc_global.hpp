#pragma once
// The two process-wide flags through which the long-lived tasks coordinate.
// Each is one byte behind a FIFO asynchronous mutex, shared by reference count;
// start-up creates both and every holder keeps a clone of the handle.
// Command and control, deployment and the tunnels all hold them, so they live
// in the lowest layer of src/parts rather than in cc/.

#include "common/async.hpp"

#include <cstdint>
#include <memory>

namespace velmora::parts::cc_global {

template <class Tag>
struct SharedByte : common::AsyncLocked<std::uint8_t> {
    using common::AsyncLocked<std::uint8_t>::AsyncLocked;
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
