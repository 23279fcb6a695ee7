// run_tunnel: one connection's loop. It waits on the one inbound queue and
// hands each envelope, session event and reaper tick to the connection.

#include "terminal/manager/manager.hpp"

#include "terminal/manager/connection.hpp"

#include "common/async.hpp"
#include "common/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

namespace edge_terminal::manager {
namespace asio = boost::asio;
using velmora::common::TaskHandle;

namespace {

// The reaper's ticks go into the inbound queue, the first at once.
asio::awaitable<void> tick_reaper(std::shared_ptr<Inbound> inbound, Clock::duration period) {
    velmora::common::Interval ticks(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await ticks.tick();
        auto posting = inbound->post(Signal(ReapTick{}));
        if (!co_await std::move(posting)) co_return;
    }
}

// However run_tunnel ends (returns, fails, is cancelled): the transport's
// later envelopes are refused, the outbound queue closes and the ticks stop.
class Ending {
public:
    Ending(std::shared_ptr<Inbound> inbound, std::shared_ptr<Outbound> outbound, TaskHandle ticker)
        : inbound_(std::move(inbound)), outbound_(std::move(outbound)), ticker_(std::move(ticker)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() {
        ticker_.abort();
        inbound_->close();
        outbound_->close();
    }

private:
    std::shared_ptr<Inbound> inbound_;
    std::shared_ptr<Outbound> outbound_;
    TaskHandle ticker_;
};

}  // namespace

asio::awaitable<velmora::Result<void, TunnelError>> run_tunnel(Bytes static_private_key, TerminalConfig config,
                                                               std::shared_ptr<CapVerifier> verifier,
                                                               std::shared_ptr<Inbound> inbound,
                                                               std::shared_ptr<Outbound> outbound) {
    const auto ex = co_await asio::this_coro::executor;
    auto ticker = TaskHandle::spawn(ex, "terminal reaper ticks", tick_reaper(inbound, config.reap_period));
    const Ending ending(inbound, outbound, std::move(ticker));
    // Made after `ending`, so dropped first: every shell is hung up before
    // the queues close.
    const auto connection = std::make_unique<Connection>(std::move(static_private_key), std::move(config),
                                                         std::move(verifier), inbound, outbound, ex);
    for (;;) {
        auto turning = connection->turn();
        auto step = co_await std::move(turning);
        if (!step) co_return SendResult{};
        if (!*step) co_return std::move(*step);
    }
}

}  // namespace edge_terminal::manager
