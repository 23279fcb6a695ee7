#pragma once
// One HTTP/1 connection of the local web server: requests read one after the
// other (keep-alive and pipelining as the client asks), each handed to
// handle_request, each answer written whole before the next request is read.

#include "web_server/web_server.hpp"

#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::web_server {

// Serves `socket` until the client leaves, a deadline passes or an answer
// closes the connection. The socket's executor must be a strand.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              parts::cc_global::ConnectionMode mode, Limits limits);

}  // namespace velmora::web_server
