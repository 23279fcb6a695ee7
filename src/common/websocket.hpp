#pragma once
// The agent's WebSocket client (ws:// and wss://), used by every queue
// connection.
//
// - wss:// is verified like the HTTPS client (default verify paths, SNI, host
//   name or IP address checked); plain ws:// only when the URL says so.
// - connect() has one deadline over name resolution, TCP, TLS and the
//   upgrade. The upgrade request carries only what the protocol needs (Host,
//   Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version).
// - One read is pending at all times, run by a reader of the connection's own
//   that turns frames into events. Waiting for an event with a time-out waits
//   on those events, never by cancelling a read half-way through a frame.
//   A Ping from the peer is answered with a Pong by the reader. A reader
//   that fails unexpectedly (an exception) ends the connection with an Error
//   event.
// - Writes (text, ping, close) are serialised per connection, each with a
//   deadline; a write that misses it breaks the connection.
// - Error texts name the scheme, host and port at most, never the path or
//   the query (queue URLs carry a token there).
// - Dropping the last handle (the connection, or both of its halves) closes
//   the TCP connection at once, without a closing handshake.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::common::ws {

using Clock = std::chrono::steady_clock;

struct Event {
    enum class Kind {
        Text,    // data: the message text (valid UTF-8)
        Binary,  // data: the message bytes
        Ping,    // data: the ping's payload (already answered)
        Pong,    // data: the pong's payload
        Close,   // data: the peer's close reason; the reader has stopped
        Error,   // data: why reading failed; the reader has stopped
        End,     // the connection ended without a Close frame; the reader has stopped
    };
    Kind kind;
    std::string data;
};

// What one connection may hold of what it has read. Each user states its
// own: there are no defaults, and connect() refuses a 0. A connection holds
// at most about max_pending_bytes + 2 × max_message (the queued events, the
// message that went over the byte bound, and the read buffer).
struct Limits {
    // A larger incoming message fails the connection: an Error event.
    std::size_t max_message;
    // The reader pauses while this many events wait for the consumer, or
    // while their data adds up to max_pending_bytes or more, and goes on once
    // the consumer has taken enough. Pings and Pongs that find either bound
    // reached are still answered, but not queued.
    std::size_t max_pending_events;
    std::size_t max_pending_bytes;
};

struct Options {
    // Over resolution, TCP connect, TLS handshake and the upgrade together.
    Clock::duration connect_timeout = std::chrono::seconds(30);
    // For each write (a text frame, a ping, or a close until the peer's reply).
    Clock::duration write_timeout = std::chrono::seconds(30);
};

class Connection;
class State;

// Tells when a connection has something to read, without keeping it open and
// without taking anything: for a consumer that reads only at times of its
// own choosing and would otherwise poll.
class ReadWatch {
public:
    // Returns once an event waits to be taken, or once the reader has stopped
    // (the connection ended, or its last handle went): at once when either is
    // so already. Any number of waiters.
    boost::asio::awaitable<void> wait() const;

private:
    friend class WebSocket;
    explicit ReadWatch(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
};

// The receiving half. After the reader has stopped (Close, Error or End was
// delivered), every further wait returns End at once.
class Reader {
public:
    // The next event, or nothing when none came within `max_wait`. One waiter
    // at a time; a later waiter waits for the earlier one.
    boost::asio::awaitable<std::optional<Event>> next_event(Clock::duration max_wait);
    // The next event, however long it takes.
    boost::asio::awaitable<Event> next_event();
    // Every event queued, once there is at least one, however long it takes:
    // one wake-up for a burst of frames.
    boost::asio::awaitable<std::vector<Event>> next_events();

private:
    friend class WebSocket;
    explicit Reader(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    std::shared_ptr<Connection> c_;
};

// The sending half.
class Writer {
public:
    boost::asio::awaitable<Result<void>> send_text(std::string text);
    // The same, with a deadline of its own instead of Options::write_timeout
    // (for a large message on a slow link).
    boost::asio::awaitable<Result<void>> send_text(std::string text, Clock::duration timeout);
    // Each text a message of its own, in order, in one turn on the
    // connection (no other write comes between them), with one wait for the
    // connection's writers; each message has Options::write_timeout from its
    // own start. A failed write ends the call: how many were sent, and the
    // error that stopped the rest.
    struct Sent {
        std::size_t count = 0;
        Result<void> result;
    };
    boost::asio::awaitable<Sent> send_texts(std::vector<std::string> texts);
    // A Ping with an empty payload.
    boost::asio::awaitable<Result<void>> ping();
    // Sends a Close frame (normal closure) and waits for the peer's reply.
    boost::asio::awaitable<Result<void>> close();

private:
    friend class WebSocket;
    explicit Writer(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    std::shared_ptr<Connection> c_;
};

class WebSocket {
public:
    // Opens a client connection to `url` (ws:// or wss://) on the caller's
    // executor.
    static boost::asio::awaitable<Result<WebSocket>> connect(std::string url, Limits limits, Options options = {});

    boost::asio::awaitable<std::optional<Event>> next_event(Clock::duration max_wait) {
        return reader_.next_event(max_wait);
    }
    boost::asio::awaitable<Event> next_event() { return reader_.next_event(); }
    boost::asio::awaitable<Result<void>> send_text(std::string text) { return writer_.send_text(std::move(text)); }
    boost::asio::awaitable<Result<void>> ping() { return writer_.ping(); }
    boost::asio::awaitable<Result<void>> close() { return writer_.close(); }

    ReadWatch read_watch() const;

    // Runs `fn` with the descriptor of the TCP socket under the connection
    // (under TLS for wss://), for socket options the client does not set
    // itself. It runs on the connection's strand, so the socket is neither
    // closed nor reused meanwhile; once the connection has been closed here,
    // `fn` is not called and the result is an error.
    boost::asio::awaitable<Result<void>> with_tcp_handle(std::function<Result<void>(int fd)> fn);

    // The two halves, each usable from a task of its own. The connection
    // stays open while either half lives.
    std::pair<Reader, Writer> split() &&;

private:
    explicit WebSocket(std::shared_ptr<Connection> c) : reader_(c), writer_(std::move(c)) {}
    Reader reader_;
    Writer writer_;
};

}  // namespace velmora::common::ws
