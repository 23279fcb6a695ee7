/*
 * Authenticates over and over and turns each outcome into the shared connection mode. The watcher
 * takes a returned channel and token only as proof of success and drops them. A failure sets the
 * mode to autonomous and then wakes whoever waits on the flag-change watch.
 */
#include "parts/cc/cc_handler/cc_handler.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/api/authorize.hpp"
#include "parts/cc/wireguard_link.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {
constexpr log::Target kLog{"velmora::parts::cc::cc_handler"};
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> authenticate_to_cloud(
    const config::ConfigSource& config) {
    const auto api = api::AgentApi::fresh(config);
    auto granted = co_await api::authorize(api);
    if (!granted) co_return std::nullopt;
    auto& cc = granted->command_and_control_channel;
    co_return std::pair{std::move(cc.channel), std::move(cc.token)};
}

boost::asio::awaitable<void> periodically_check_online_state(cc_global::ConnectionMode mode,
                                                             config::ConfigSource source,
                                                             std::chrono::steady_clock::duration period) {
    common::Interval ticks(co_await boost::asio::this_coro::executor, period);
    auto turns = common::forever("mode watcher", [&]() -> boost::asio::awaitable<void> {
        co_await ticks.tick();
        if (co_await authenticate_to_cloud(source)) {
            // The load and the later store lock separately, which is sound only while no other
            // task writes the mode.
            if (co_await mode->load() == cc_global::kAutonomous) {
                kLog.info("Transitioning from autonomous mode to online mode.");
                auto ex = co_await boost::asio::this_coro::executor;
                common::spawn(ex, "WireGuard refresh", get_latest_wireguard_config(source));
            }
            co_await mode->store(cc_global::kOnline);
        } else {
            {
                // This scope ends the lock before the watch is set, so a woken task finds the new
                // mode written and unlocked.
                auto m = co_await mode->lock();
                if (*m == cc_global::kOnline) kLog.info("Transitioning from online mode to autonomous mode.");
                m.set(cc_global::kAutonomous);
            }
            // Set after every failed attempt, even if the mode was autonomous already, so waiters
            // wake about once per period while offline.
            cc_global::flag_changes().set(0);
        }
    });
    co_await std::move(turns);
}

}  // namespace velmora::parts::cc::cc_handler
