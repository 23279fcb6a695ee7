#pragma once
// What the process knows of each program's log beyond one follower: the
// instant of the last line sent on its channel (a restarted follower sends
// only later lines), the follower now running, and a drain asked for before
// the program's container is stopped or removed.

#include "common/rfc3339.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::cc::program_logs {

// How long a drain may go on sending before the container goes all the same.
inline constexpr std::chrono::seconds kDrainBound{60};

// Lines stamped up to `until` are to be sent before `deadline`.
struct Drain {
    common::UtcInstant until;
    std::chrono::steady_clock::time_point deadline;
};

// The instant of the last line sent for the program in this run, if any.
std::optional<common::UtcInstant> last_sent(std::string_view program_id);
// Records a line sent; an earlier instant than the one held is ignored.
void note_sent(std::string_view program_id, common::UtcInstant at);

// A program's follower while it runs: at most one per program at a time.
class FollowerSeat {
public:
    // `wake` is called (from any thread) when a drain is asked for.
    FollowerSeat(std::string program_id, std::function<void()> wake);
    ~FollowerSeat();
    FollowerSeat(const FollowerSeat&) = delete;
    FollowerSeat& operator=(const FollowerSeat&) = delete;

    // The drain asked for and not yet over, if any.
    std::optional<Drain> drain() const;
    // Ends the drain: `unsent` of its lines could not be sent (logged at
    // warn level when there are any).
    void drained(std::size_t unsent);

private:
    std::string id_;
    std::shared_ptr<void> token_;
};

// The programs that the running program-logs task is about to follow: a
// drain asked for one of them waits for its follower. Replaced by each
// program-logs task, cleared when it ends.
class FollowedPrograms {
public:
    explicit FollowedPrograms(std::vector<std::string> ids);
    ~FollowedPrograms();
    FollowedPrograms(const FollowedPrograms&) = delete;
    FollowedPrograms& operator=(const FollowedPrograms&) = delete;

private:
    std::vector<std::string> ids_;
};

// Held by a program-logs task from before it replaces the one running until
// it has announced the programs it follows (or has ended): a drain asked for
// in between, when no follower runs, waits to see whether the task follows
// its program. Empty when moved from.
class FollowersStarting {
public:
    FollowersStarting();
    ~FollowersStarting();
    FollowersStarting(FollowersStarting&& other) noexcept;
    FollowersStarting& operator=(FollowersStarting&&) = delete;
    FollowersStarting(const FollowersStarting&) = delete;

    // The task has announced its programs, or will follow none.
    void release();

private:
    bool held_ = true;
};

// Before a program's container is stopped or removed: lets its follower send
// the lines printed so far, for up to `bound` in all. Returns at once when
// the program has no follower and no program-logs task is starting (the agent
// is autonomous, or the program is not followed); while one is starting, it
// waits until that task has said which programs it follows or has ended (a
// task asking an unreachable cloud ends at its call's deadline).
boost::asio::awaitable<void> drain_program_logs(std::string program_id,
                                                std::chrono::steady_clock::duration bound = kDrainBound);

}  // namespace velmora::parts::cc::program_logs
