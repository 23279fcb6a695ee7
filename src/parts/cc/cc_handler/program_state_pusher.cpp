/*
 * Sends a program-state report on each tick of an interval, skipping the ticks that come while the
 * connection mode is autonomous.
 */
#include "parts/cc/cc_handler/program_state_pusher.hpp"

#include "common/async.hpp"
#include "common/task.hpp"
#include "parts/cc/program_state.hpp"

namespace velmora::parts::cc::cc_handler {

boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::ConnectionMode mode, config::ConfigSource source,
                                                         deploy::docker::Client docker,
                                                         std::chrono::steady_clock::duration period) {
    common::Interval ticks(co_await boost::asio::this_coro::executor, period);
    // The lambda holds references to this coroutine's locals and parameters; they stay alive
    // because the coroutine awaits the loop below.
    auto turns = common::forever("program-state pusher", [&]() -> boost::asio::awaitable<void> {
        // Waiting comes before the mode check, so a skipped turn still uses up its tick instead of
        // spinning.
        co_await ticks.tick();
        if (mode->current() == cc_global::kAutonomous) co_return;
        co_await program_state::send_local_program_state_to_cloud(source, docker);
    });
    co_await std::move(turns);
}

}  // namespace velmora::parts::cc::cc_handler
