#include "parts/cc/command_control.hpp"

#include "common/log.hpp"
#include "parts/cc/cc_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora::parts::cc {
namespace {
constexpr log::Target kLog{"velmora::parts::cc"};
}

CommandControl CommandControl::create() {
    auto api = api::AgentApi::fresh();
    auto config = config::AgentConfig::load();
    return CommandControl(std::move(api), std::move(config));
}

boost::asio::awaitable<Result<void>> CommandControl::initialize(cc_global::ConnectionMode mode,
                                                                cc_global::RefreshProgramLogs refresh) {
    (void)refresh;
    auto ex = co_await boost::asio::this_coro::executor;
    kLog.info("Parameter 'c2c_reconnect_time' set to {} seconds",
              std::chrono::duration_cast<std::chrono::seconds>(cc_handler::kC2cReconnectTime).count());
    boost::asio::co_spawn(ex, cc_handler::periodically_check_online_state(mode, mode_watch_period),
                          boost::asio::detached);

    // Next, in this order, as each is built: the program-channel manager and
    // its start, the command-link worker, the program-logs supervisor and the
    // program-state pusher.
    co_return Result<void>{};
}

}  // namespace velmora::parts::cc
