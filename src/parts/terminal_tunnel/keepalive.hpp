#pragma once
// TCP keep-alive on the terminal tunnel's sockets: the queue gateway's
// connections may sit idle for long, and a peer that vanished without a word
// is noticed by the kernel's probes between the tunnel's own pings.

#include "common/result.hpp"
#include "common/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace velmora::parts::terminal_tunnel {

// The first probe after this long without traffic, then one every interval;
// the number of probes is the system's.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// Switches keep-alive on for the TCP socket `fd` with these periods.
Result<void> set_tcp_keepalive(int fd, std::chrono::seconds idle, std::chrono::seconds interval);

// Switches keep-alive on for the TCP socket under `stream` (under its TLS
// layer); logs debug "Terminal tunnel: TCP keepalive enabled on {label}", or
// warns "Terminal tunnel: could not enable TCP keepalive on {label}: {why}"
// and leaves the connection as it is.
boost::asio::awaitable<void> enable_tcp_keepalive(common::ws::WebSocket& stream, std::string label);

}  // namespace velmora::parts::terminal_tunnel
