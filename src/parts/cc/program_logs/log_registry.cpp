/*
 * Holds one process-wide table, under one mutex, through which log followers and container removal
 * tell each other about a program. A follower's seat puts its wake function in the program's
 * entry; drain_program_logs leaves a drain there, wakes the follower and waits until drained()
 * signals it. Announced programs and the count of starting tasks cover the gap before a seat
 * exists, so a task must announce its programs before it releases its starting mark. Entries are
 * made on first use and never erased.
 */
#include "parts/cc/program_logs/log_registry.hpp"

#include "common/async.hpp"
#include "common/channel.hpp"
#include "common/log.hpp"

#include <map>
#include <mutex>

namespace velmora::parts::cc::program_logs {
namespace {

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};

// After the bound, the follower may still be counting what it could not send.
constexpr std::chrono::seconds kCountingGrace{10};

// Callers draining the same program share one of these. Each waiter keeps its own pointer, so
// `done` still reaches it after drained() has taken the drain out of the table.
struct DrainState {
    Drain drain;
    common::Watch<bool> done{false};
};

struct FollowerEntry {
    std::function<void()> wake;
};

struct ProgramState {
    std::optional<common::UtcInstant> last_sent;
    std::shared_ptr<FollowerEntry> follower;
    std::shared_ptr<DrainState> drain;
    // A count, not a flag: when two tasks' lists overlap, the end of one must not withdraw the
    // other's announcement.
    int announced = 0;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, ProgramState, std::less<>> programs;
    // Program-logs tasks starting (FollowersStarting held); changed under `mu`.
    common::Watch<int> starting{0};

    // Call with `mu` held; a missing entry is added empty. Other insertions leave the returned
    // reference valid, as map nodes do not move.
    ProgramState& at(std::string_view id) {
        auto it = programs.find(id);
        if (it == programs.end()) it = programs.emplace(std::string(id), ProgramState{}).first;
        return it->second;
    }
};

Registry& registry() {
    // Never destroyed: tasks may still use it while the process exits.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::optional<common::UtcInstant> last_sent(std::string_view program_id) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Looked up without at(), so that asking adds no entry.
    const auto it = r.programs.find(program_id);
    return it == r.programs.end() ? std::nullopt : it->second.last_sent;
}

void note_sent(std::string_view program_id, common::UtcInstant at) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto& state = r.at(program_id);
    if (!state.last_sent || *state.last_sent < at) state.last_sent = at;
}

FollowerSeat::FollowerSeat(std::string program_id, std::function<void()> wake) : id_(std::move(program_id)) {
    auto entry = std::make_shared<FollowerEntry>(FollowerEntry{std::move(wake)});
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.at(id_).follower = entry;
    token_ = std::move(entry);
}

FollowerSeat::~FollowerSeat() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto& state = r.at(id_);
    // A newer seat may have taken the place already; only the seat's own entry is cleared. A drain
    // still waiting stays for the next seat to find.
    if (state.follower == token_) state.follower.reset();
}

std::optional<Drain> FollowerSeat::drain() const {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    const auto& state = r.at(id_);
    if (!state.drain) return std::nullopt;
    return state.drain->drain;
}

void FollowerSeat::drained(std::size_t unsent) {
    std::shared_ptr<DrainState> ended;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        // Taken out under the lock, so that of two calls only one ends the drain; the other gets
        // null and returns.
        ended = std::exchange(r.at(id_).drain, nullptr);
    }
    if (!ended) return;
    if (unsent > 0) kLog.warn("{} log lines of program {} were not sent before its container was removed", unsent, id_);
    ended->done.set(true);
}

FollowedPrograms::FollowedPrograms(std::vector<std::string> ids) : ids_(std::move(ids)) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& id : ids_) ++r.at(id).announced;
}

FollowedPrograms::~FollowedPrograms() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& id : ids_) --r.at(id).announced;
}

FollowersStarting::FollowersStarting() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Reading and setting are two steps; the lock keeps two starting tasks from losing a count.
    r.starting.set(r.starting.get() + 1);
}

FollowersStarting::FollowersStarting(FollowersStarting&& other) noexcept : held_(std::exchange(other.held_, false)) {}

FollowersStarting::~FollowersStarting() { release(); }

void FollowersStarting::release() {
    // The hold is given up once: after release(), or a move, the destructor takes nothing off.
    if (!std::exchange(held_, false)) return;
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.starting.set(r.starting.get() - 1);
}

boost::asio::awaitable<void> drain_program_logs(std::string program_id, std::chrono::steady_clock::duration bound) {
    using Clock = std::chrono::steady_clock;
    auto& r = registry();
    // One bound for the whole drain, the wait for a starting task included.
    const auto asked = common::utc_now();
    const auto give_up = Clock::now() + bound;
    std::shared_ptr<DrainState> state;
    std::function<void()> wake;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lk(r.mu);
            auto& program = r.at(program_id);
            if (program.follower || program.announced > 0) {
                if (!program.drain) {
                    program.drain = std::make_shared<DrainState>();
                    // A later caller joins the drain already there and keeps its `until` and
                    // deadline, while waiting by its own bound.
                    program.drain->drain = Drain{asked, give_up};
                }
                state = program.drain;
                if (program.follower) wake = program.follower->wake;
                break;
            }
            if (r.starting.get() == 0) co_return;
            // Read under the same lock as the count, so a task that releases right after the
            // unlock counts as a change since `seen`.
            seen = r.starting.version();
        }
        // No follower yet, and a program-logs task is starting: look again
        // when it has said which programs it follows, or has ended.
        const auto left = give_up - Clock::now();
        if (left <= Clock::duration::zero()) co_return;
        auto changed = r.starting.changed(seen);
        if (!co_await common::with_timeout(std::move(changed), left)) co_return;
    }
    // Called on a copy and outside the lock: a wake that came back to the registry would otherwise
    // block on `mu`.
    if (wake) wake();
    // With a bound of 60 s, of which 5 s went on a starting task, this waits up to 55 + 10 = 65 s.
    const auto over = co_await common::with_timeout(state->done.wait_for([](bool v) { return v; }),
                                                    give_up - Clock::now() + kCountingGrace);
    if (over) co_return;
    // No follower took it up in time.
    kLog.debug("The log of program {} was not drained before its container was removed", program_id);
    std::lock_guard lk(r.mu);
    auto& program = r.at(program_id);
    // The follower may have ended this drain since the wait ran out, and another caller begun a
    // new one, which must stay.
    if (program.drain == state) program.drain.reset();
}

}  // namespace velmora::parts::cc::program_logs
