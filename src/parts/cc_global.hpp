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

// The connection mode. Its lock serialises what must not overlap: the mode
// watcher's switches and the command link's turns (a command is handled with
// the mode held). Beside the locked byte, a copy that every store updates while
// the lock is still held: readers that only look (the web page, the state
// reports, the log supervisor, the tunnels) take current() without waiting
// behind a command, and see each switch as soon as it is made.
class ModeFlag {
public:
    class Guard {
    public:
        std::uint8_t operator*() const { return *byte_; }
        // Writes the mode; current() has it before the lock is given back.
        void set(std::uint8_t v) {
            *byte_ = v;
            flag_->current_.set(v);
        }

    private:
        friend class ModeFlag;
        Guard(common::AsyncLocked<std::uint8_t>::Guard byte, ModeFlag* flag) : byte_(std::move(byte)), flag_(flag) {}
        common::AsyncLocked<std::uint8_t>::Guard byte_;
        ModeFlag* flag_;
    };

    explicit ModeFlag(std::uint8_t initial) : byte_(initial), current_(initial) {}

    boost::asio::awaitable<Guard> lock() {
        auto byte = co_await byte_.lock();
        co_return Guard(std::move(byte), this);
    }
    // Lock, read, unlock.
    boost::asio::awaitable<std::uint8_t> load() { co_return *(co_await lock()); }
    // Lock, write, unlock, then tell the flag waiters.
    boost::asio::awaitable<void> store(std::uint8_t v) {
        {
            auto m = co_await lock();
            m.set(v);
        }
        flag_changes().set(0);
    }
    // The mode as last stored, at once.
    std::uint8_t current() const { return current_.get(); }

private:
    common::AsyncLocked<std::uint8_t> byte_;
    common::Watch<std::uint8_t> current_;
};

struct RefreshProgramLogsTag;

// 1 = autonomous, 0 = online. Written only by the mode watcher.
using ConnectionMode = std::shared_ptr<ModeFlag>;
inline constexpr std::uint8_t kAutonomous = 1;
inline constexpr std::uint8_t kOnline = 0;

// 0 = a restart of program-log streaming is wanted, 1 = none pending.
using RefreshProgramLogs = std::shared_ptr<SharedByte<RefreshProgramLogsTag>>;
inline constexpr std::uint8_t kRefreshWanted = 0;
inline constexpr std::uint8_t kNoRefreshPending = 1;

inline ConnectionMode make_connection_mode() { return std::make_shared<ModeFlag>(kAutonomous); }
inline RefreshProgramLogs make_refresh_program_logs() {
    return std::make_shared<SharedByte<RefreshProgramLogsTag>>(kNoRefreshPending);
}

// Asks for a restart of program-log streaming: one lock, one store.
inline boost::asio::awaitable<void> request_log_refresh(RefreshProgramLogs refresh) {
    co_await refresh->store(kRefreshWanted);
}

}  // namespace velmora::parts::cc_global
