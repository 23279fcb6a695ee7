#pragma once
// The session side of one terminal tunnel connection: the task that runs the
// terminal library's session manager between the connection's two queues.

#include "common/result.hpp"
#include "terminal/bytes.hpp"
#include "terminal/manager/cap_verifier.hpp"
#include "terminal/manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace velmora::parts::terminal_tunnel {

// What runs the sessions of one connection: the terminal library's
// session manager (default_session_manager()), or a stand-in of a test.
struct SessionManager {
    // The connection's inbound queue (bounded by count and bytes).
    std::function<std::shared_ptr<edge_terminal::manager::Inbound>()> make_inbound;
    // Runs until the inbound side ends (success) or a fault of its own (the
    // error's text). Whether or not it closes `outbound`, the session task
    // closes it afterwards.
    using RunFn = std::function<boost::asio::awaitable<Result<void>>(
        edge_terminal::Bytes static_private_key, std::shared_ptr<edge_terminal::manager::CapVerifier> verifier,
        std::shared_ptr<edge_terminal::manager::Inbound> inbound,
        std::shared_ptr<edge_terminal::manager::Outbound> outbound)>;
    RunFn run;
};

// make_inbound() and run_tunnel() with TerminalConfig::defaults(), read anew
// for every connection.
SessionManager default_session_manager();

// Runs `run` until it returns; an error is logged as warn "Terminal tunnel:
// run_tunnel ended: {}". Then closes `outbound`, which ends the producer task
// once it has sent what is queued, and with it the connection.
boost::asio::awaitable<void> terminal_session_task(SessionManager::RunFn run, edge_terminal::Bytes static_private_key,
                                                   std::shared_ptr<edge_terminal::manager::CapVerifier> verifier,
                                                   std::shared_ptr<edge_terminal::manager::Inbound> inbound,
                                                   std::shared_ptr<edge_terminal::manager::Outbound> outbound);

}  // namespace velmora::parts::terminal_tunnel
