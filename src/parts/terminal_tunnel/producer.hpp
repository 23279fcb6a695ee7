#pragma once
// The producer side of one terminal tunnel connection: publishes the
// envelopes that the session manager queues, pings the producer socket, and
// reads it, so that the gateway's pings are answered, its receipts are
// taken off the socket and its Close is noticed.

#include "common/websocket.hpp"
#include "terminal/manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace velmora::parts::terminal_tunnel {

// Runs until the outbound queue is closed and empty, a ping or a send fails
// (warn "Terminal tunnel: producer keep-alive ping failed: {}" / "…producer
// send failed: {}"), or the producer socket ends (Close or end of stream
// silently; a read error as warn "Terminal tunnel: producer error: {}").
// However it ends, it closes `outbound`, so the session manager's further
// sends are refused, and lets go of the socket.
boost::asio::awaitable<void> terminal_producer_task(common::ws::Reader producer_reader,
                                                    common::ws::Writer producer_writer,
                                                    std::shared_ptr<edge_terminal::manager::Outbound> outbound,
                                                    std::chrono::steady_clock::duration keepalive);

}  // namespace velmora::parts::terminal_tunnel
