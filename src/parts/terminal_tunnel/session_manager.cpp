// The terminal library's session manager as the tunnel's default. Kept apart
// from the tunnel itself: only the agent's start-up links it.

#include "parts/terminal_tunnel/session.hpp"
#include "parts/terminal_tunnel/tunnel.hpp"

#include <utility>

namespace velmora::parts::terminal_tunnel {
namespace {

namespace manager = edge_terminal::manager;

// Adapts the terminal library's tunnel to the agent's Result: it runs with the library's default
// configuration until the tunnel ends, and a normal end gives an empty success.
boost::asio::awaitable<Result<void>> run_session_manager(edge_terminal::Bytes key,
                                                         std::shared_ptr<manager::CapVerifier> verifier,
                                                         std::shared_ptr<manager::Inbound> inbound,
                                                         std::shared_ptr<manager::Outbound> outbound) {
    auto config = manager::TerminalConfig::defaults();
    auto op = manager::run_tunnel(std::move(key), std::move(config), std::move(verifier), std::move(inbound),
                                  std::move(outbound));
    auto ended = co_await std::move(op);
    // The library's error type stops here; only its message text goes on to the caller.
    if (!ended) co_return fail(ended.error().message());
    co_return Result<void>{};
}

}  // namespace

SessionManager default_session_manager() {
    return SessionManager{.make_inbound = [] { return manager::make_inbound(); }, .run = run_session_manager};
}

// The options keep their defaults except the session manager. It must be set before the call,
// because the three-argument form throws std::invalid_argument when either of its two functions is
// empty.
boost::asio::awaitable<void> terminal_tunnel_task(cc_global::ConnectionMode mode, config::ConfigSource config) {
    TerminalTunnelOptions options;
    options.session = default_session_manager();
    co_await terminal_tunnel_task(std::move(mode), std::move(config), std::move(options));
}

}  // namespace velmora::parts::terminal_tunnel
