#include "parts/cc/command_control.hpp"

#include "common/log.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/command_link.hpp"

#include "common/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::parts::cc {
namespace {
constexpr log::Target kLog{"velmora::parts::cc"};

// Until the command dispatcher exists no command type is known, and an
// unknown command is handled by doing nothing; the link still acknowledges
// it by its own rules.
boost::asio::awaitable<void> dispatch_no_command(std::string payload, cc_global::RefreshProgramLogs refresh) {
    (void)payload;
    (void)refresh;
    co_return;
}
}  // namespace

CommandControl CommandControl::create() {
    auto api = api::AgentApi::fresh();
    auto config = config::AgentConfig::load();
    return CommandControl(std::move(api), std::move(config));
}

boost::asio::awaitable<Result<void>> CommandControl::initialize(cc_global::ConnectionMode mode,
                                                                cc_global::RefreshProgramLogs refresh) {
    auto ex = co_await boost::asio::this_coro::executor;
    kLog.info("Parameter 'c2c_reconnect_time' set to {} seconds",
              std::chrono::duration_cast<std::chrono::seconds>(cc_handler::kC2cReconnectTime).count());
    common::spawn(ex, "mode watcher", cc_handler::periodically_check_online_state(mode, mode_watch_period));

    // The program-channel manager and its start come here once they are
    // built; its handle then goes to the command-link worker as well.

    common::spawn(ex, "command link worker", cc_handler::start_vorn_worker_loop(mode, refresh, dispatch_no_command));

    // Next, in this order, as each is built: the program-logs supervisor and
    // the program-state pusher.
    co_return Result<void>{};
}

}  // namespace velmora::parts::cc
