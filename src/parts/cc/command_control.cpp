/*
 * Wires the command-and-control subsystem together. The channel manager is started first, under
 * its lock; then the command link, the log supervisor and the state pusher are spawned as separate
 * tasks on the caller's executor. They share the connection mode, and commands reach their
 * handlers through a dispatcher closure that carries the channels, the refresh handle, the Docker
 * client, the configuration source and the build reports.
 */
#include "parts/cc/command_control.hpp"

#include "common/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/cc_handler/command_link.hpp"
#include "parts/cc/dispatcher.hpp"
#include "parts/cc/cc_handler/log_supervisor.hpp"
#include "parts/cc/cc_handler/program_state_pusher.hpp"
#include "channel_manager/api.hpp"

#include "common/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::parts::cc {
namespace {
constexpr log::Target kLog{"velmora::parts::cc"};
}  // namespace

// The source is moved last, since both the client and the load need it first.
CommandControl CommandControl::create(config::ConfigSource source) {
    auto api = api::AgentApi::fresh(source);
    auto config = source.load();
    return CommandControl(std::move(source), std::move(api), std::move(config));
}

channel_manager::manager::ChannelManagerHandle make_channel_manager(const config::ConfigSource& source,
                                                                    cc_global::RefreshProgramLogs refresh,
                                                                    channel_manager::manager::ChannelPeriods periods) {
    // The configuration is loaded once, here: the grants client gets the values as they stand at
    // this call, not the source.
    auto grants = std::make_shared<channel_manager::api::ChannelApiClient>(source.load(), api::cloud_client());
    return channel_manager::manager::make_channel_manager_handle(
        channel_manager::manager::ChannelManager(std::move(grants), std::move(refresh), periods));
}

// This is a coroutine on a member, so the object must outlive the await: source_ and the two
// periods are read after it has been suspended.
boost::asio::awaitable<Result<void>> CommandControl::initialize(cc_global::ConnectionMode mode,
                                                                cc_global::RefreshProgramLogs refresh,
                                                                channel_manager::manager::ChannelManagerHandle channels,
                                                                deploy::docker::Client docker,
                                                                deploy::build_report::BuildReports builds) {
    auto ex = co_await boost::asio::this_coro::executor;
    kLog.info("Parameter 'c2c_reconnect_time' set to {} seconds",
              std::chrono::duration_cast<std::chrono::seconds>(cc_handler::kModeWatchPeriod).count());
    // The mode watcher is spawned before the wait for the manager's lock, so a slow channel start
    // does not hold it back.
    common::spawn(ex, "mode watcher", cc_handler::periodically_check_online_state(mode, source_, mode_watch_period));

    {
        // The inner block limits the hold on the manager to its start; the lock is given up before
        // the tasks that use the channels are spawned.
        auto manager = co_await channels->lock();
        auto started = co_await manager->initialize();
        // A failed start is reported and the initialisation goes on: the
        // manager's tasks run either way.
        if (started) kLog.info("Channel manager initialized successfully.");
        else kLog.error("Failed to initialize channel manager: {}", started.error().debug());
    }

    // The command link only hands commands over: what the handlers use is the
    // dispatcher's.
    cc_handler::Dispatcher dispatch =
        [handles = CommandHandles{channels, refresh, docker, source_, std::move(builds)}](cc_handler::Command command) {
            // The handles are copied for each command, because the dispatcher takes them by value.
            // A running command therefore does not depend on this closure or on another command's
            // handles.
            return dispatch_command(std::move(command), handles);
        };
    // Spawned after the channel start was tried, so no command from this link can reach the
    // manager before that.
    common::spawn(ex, "command link worker", cc_handler::start_vorn_worker_loop(mode, source_, std::move(dispatch)));

    common::spawn(ex, "program-logs supervisor",
                  cc_handler::supervise_program_logs(mode, source_, channels, refresh, docker));

    // Last user of the Docker client, so it is moved here; the dispatcher and the supervisor hold
    // copies.
    common::spawn(ex, "program-state pusher",
                  cc_handler::send_program_state_to_cloud(mode, source_, std::move(docker), program_state_period));
    co_return Result<void>{};
}

}  // namespace velmora::parts::cc
