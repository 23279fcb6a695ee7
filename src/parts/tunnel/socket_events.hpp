#pragma once
// What the tunnels' loops do with their sockets' own events and keep-alive
// pings, the same for every loop (the Solvane and terminal consumers and
// producers); each loop names only its log lines, and handles texts itself.

#include "common/log.hpp"
#include "common/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace velmora::parts::tunnel {

// One log line: its level and its text, whose "{}" (where it has one) takes
// the detail. No text: nothing is logged.
struct Line {
    log::Level level = log::Level::Info;
    std::string_view text;
};

// The lines a loop logs about its socket.
struct SocketLines {
    log::Target target;
    Line ping_failed;  // a keep-alive Ping could not be sent; detail: the error
    Line closed;       // the peer's Close; detail: its reason, escaped
    Line read_error;   // detail: the error
    Line ended;        // the end of the stream
};

class SocketEvents {
public:
    explicit SocketEvents(SocketLines lines) : lines_(lines) {}

    // Sends a keep-alive Ping with an empty payload; false (logged) when it
    // failed, which ends the loop.
    boost::asio::awaitable<bool> ping(common::ws::Writer& writer) const;

    // Whether the loop goes on after `e`, an event other than a text: a Close,
    // a read error and the end of the stream end it (logged); a Ping was
    // answered by the socket's reader, and a Binary or a Pong means nothing.
    bool on_event(const common::ws::Event& e) const;

private:
    void log(const Line& line, std::string_view detail) const;

    SocketLines lines_;
};

}  // namespace velmora::parts::tunnel
