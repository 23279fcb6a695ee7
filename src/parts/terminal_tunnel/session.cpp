#include "parts/terminal_tunnel/session.hpp"

#include "common/log.hpp"

#include <utility>

namespace velmora::parts::terminal_tunnel {
namespace {
constexpr log::Target kLog{"velmora::parts::terminal_tunnel"};

// Closes the outbound queue however the task ends (an abort included).
struct CloseOnExit {
    std::shared_ptr<edge_terminal::manager::Outbound> outbound;
    ~CloseOnExit() { outbound->close(); }
};
}  // namespace

boost::asio::awaitable<void> terminal_session_task(SessionManager::RunFn run, edge_terminal::Bytes static_private_key,
                                                   std::shared_ptr<edge_terminal::manager::CapVerifier> verifier,
                                                   std::shared_ptr<edge_terminal::manager::Inbound> inbound,
                                                   std::shared_ptr<edge_terminal::manager::Outbound> outbound) {
    const CloseOnExit closing{outbound};
    auto op = run(std::move(static_private_key), std::move(verifier), std::move(inbound), std::move(outbound));
    auto ended = co_await std::move(op);
    if (!ended) kLog.warn("Terminal tunnel: run_tunnel ended: {}", ended.error().message);
}

}  // namespace velmora::parts::terminal_tunnel
