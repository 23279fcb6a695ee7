/*
 * Keeps at most one program-logs task going while the agent is online and stops it in autonomous
 * mode. The supervisor sleeps on the shared flag-change watch; each wake weighs the mode, the
 * refresh flag and the slot to decide whether to stop, replace or start the task. The task follows
 * programs that the API reports and that also have a container, with one child task per program. A
 * stop is awaited to the end of the children before a successor starts, so two generations never
 * send at once.
 */
#include "parts/cc/cc_handler/log_supervisor.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/deploy/docker/manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using channel_manager::manager::ChannelManagerHandle;

constexpr log::Target kSupervisorLog{"velmora::parts::cc::cc_handler"};
constexpr log::Target kLog{"velmora::parts::cc::program_logs"};

// The running program-logs task and the sending side of its stop signal.
struct Running {
    common::TaskHandle task;
    program_logs::StopSignal stop;
    // The restart delay counts from the start of the task, not from its end.
    Clock::time_point started;
};

// Chooses the log text only; the stop itself is the same for both.
enum class Wording { Plain, Refresh };

asio::awaitable<void> stop_task(Running running, Wording wording) {
    // Anyone but the supervisor holding the signal is a receiver.
    if (running.stop.use_count() > 1) {
        // At a count of 1 the task has let go of its copy, so nobody is left to read the flag.
        running.stop->set(true);
        kSupervisorLog.debug("{}", wording == Wording::Plain
                                       ? "Sent shutdown signal to program logs task."
                                       : "Sent shutdown signal to program logs task to refresh the "
                                         "logs for any deployment, stopping or starting of programs");
    }
    // A failed task is logged and goes no further, so the supervisor's turn can still start the
    // replacement.
    try {
        co_await running.task.join();
        kSupervisorLog.debug("{}", wording == Wording::Plain
                                       ? "Program logs task stopped gracefully."
                                       : "Program logs task stopped gracefully and will be restarted.");
    } catch (const std::exception& e) {
        kSupervisorLog.error("Program logs task failed to finish gracefully: {}", e.what());
    }
}

// Runs the program-logs task and wakes the supervisor when it ends.
asio::awaitable<void> program_logs_task(config::ConfigSource config, ChannelManagerHandle channels,
                                        deploy::docker::Client docker, program_logs::StopSignal stop,
                                        program_logs::FollowersStarting starting, program_logs::StreamPeriods periods) {
    // A destructor does the waking so that it also happens when send_program_logs throws or
    // returns early.
    struct WakeOnEnd {
        ~WakeOnEnd() { cc_global::flag_changes().set(0); }
    } wake;
    co_await send_program_logs(std::move(config), std::move(channels), std::move(docker), std::move(stop),
                               std::move(starting), periods);
}

}  // namespace

// Throws when the containers cannot be listed, but returns quietly when the programs cannot be
// fetched. Either way the task ends, and the supervisor replaces it once restart_ended has passed
// since its start.
asio::awaitable<void> send_program_logs(config::ConfigSource config, ChannelManagerHandle channels,
                                        deploy::docker::Client docker, program_logs::StopSignal stop,
                                        program_logs::FollowersStarting starting, program_logs::StreamPeriods periods) {
    kLog.info("Starting fetching and sending program logs for any active program channels.");
    auto containers = co_await deploy::docker::DockerManager(docker).list_containers();
    if (!containers) throw std::runtime_error("could not list the containers: " + containers.error().display());
    const auto agent_api = api::AgentApi::fresh(config);
    auto programs = co_await agent_api.get_device_programs();
    if (!programs) {
        kLog.error("Could not get remote state, so didn't start program logging.");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // With programs a, b, c and containers b, c, d, only b and c are followed.
    std::vector<std::string> followed;
    for (const auto& program : programs->programs)
        if (containers->contains(program.id)) followed.push_back(program.id);
    const program_logs::FollowedPrograms announced(followed);
    // Released only after the programs are announced; in the other order a drain could look in
    // between and find neither.
    starting.release();
    std::vector<common::TaskHandle> tasks;
    for (const auto& id : followed)
        tasks.push_back(common::TaskHandle::spawn(
            ex, "program log task", program_logs::start_program_logs(id, channels, docker, stop, periods)));
    // With nothing to follow the task still waits here, so it does not count as ended and is not
    // restarted for that.
    co_await stop->wait_for([](bool v) { return v; });
    kLog.debug("Shutdown signal received for program logs, exiting.");
    // A log task ends between two sends; the next program-logs task starts
    // only once none of these can send any more.
    for (const auto& task : tasks) {
        // Each join has its own try, so one failed log task does not cut short the wait for the
        // others.
        try {
            co_await task.join();
        } catch (const std::exception&) {
            // Logged as the task ended.
        }
    }
    kLog.info("Stopped fetching and sending program logs.");
}

asio::awaitable<void> supervise_program_logs(cc_global::ConnectionMode mode, config::ConfigSource source,
                                             ChannelManagerHandle channels, cc_global::RefreshProgramLogs refresh,
                                             deploy::docker::Client docker, LogSupervisorPeriods periods) {
    auto ex = co_await asio::this_coro::executor;
    auto& changes = cc_global::flag_changes();
    std::optional<Running> slot;
    auto turns = common::forever("program-logs supervisor", [&]() -> asio::awaitable<void> {
        // Read before the mode and the refresh flag, so a change made during this turn ends the
        // wait below at once instead of being missed.
        std::uint64_t seen = changes.version();
        const auto current_mode = mode->current();
        if (current_mode == cc_global::kAutonomous) {
            if (slot) {
                auto running = std::move(*slot);
                // Moving the value out leaves the optional engaged; the reset is what marks the
                // slot empty.
                slot.reset();
                co_await stop_task(std::move(running), Wording::Plain);
            }
        } else {
            const auto wanted = co_await refresh->load();
            // A finished task stays in the slot until its period is over, which keeps a task that
            // fails at once from being restarted in a tight loop.
            const bool ended_long_ago =
                slot && slot->task.finished() && Clock::now() - slot->started >= periods.restart_ended;
            // From before the old task stops until the new one knows its
            // programs, a drain waits for the new task's followers.
            std::optional<program_logs::FollowersStarting> starting;
            if (slot && (wanted == cc_global::kRefreshWanted || ended_long_ago)) {
                starting.emplace();
                auto running = std::move(*slot);
                slot.reset();
                co_await stop_task(std::move(running), Wording::Refresh);
            }
            if (!slot) {
                auto stop = program_logs::make_stop_signal();
                // Cleared before the new task is spawned: a request arriving later stays set for
                // another turn, while clearing afterwards could wipe out one the task had not
                // taken into account.
                co_await refresh->store(cc_global::kNoRefreshPending);
                if (!starting) starting.emplace();
                auto task = common::TaskHandle::spawn(
                    ex, "program logs",
                    program_logs_task(source, channels, docker, stop, std::move(*starting), periods.stream));
                // The slot keeps its own copy of the stop signal next to the task's, which is why
                // stop_task compares the count with 1.
                slot = Running{std::move(task), std::move(stop), Clock::now()};
            }
        }
        // Until a flag changes or the task ends (it wakes the supervisor as it
        // ends, possibly just before it counts as finished). While a task
        // runs, the slot is looked at again at least once per restart period.
        auto changed = changes.changed(seen);
        // With a restart period of 10 s, a task that ended 3 s after its start leaves a wait of 7
        // s, until it is due for replacement; a running one gets the full 10 s.
        if (slot) {
            const auto until =
                slot->task.finished() ? slot->started + periods.restart_ended : Clock::now() + periods.restart_ended;
            (void)co_await common::with_timeout(std::move(changed), until - Clock::now());
        } else {
            // The slot is empty here only in autonomous mode, where nothing but a flag change
            // brings work, so the wait needs no limit.
            co_await std::move(changed);
        }
    });
    co_await std::move(turns);
}

}  // namespace velmora::parts::cc::cc_handler
