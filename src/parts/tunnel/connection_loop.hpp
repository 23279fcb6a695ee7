#pragma once
// The connection loop that both queue tunnels (Solvane and terminal) run:
// wait for online mode, authenticate afresh, connect the consumer and then the
// producer WebSocket, run the connection until it ends, pause, and start over;
// with a back-off of 1 s that doubles after each failure up to 60 s and goes
// back to 1 s on connect.
//
// Two pieces:
// - ConnectionLoop decides: given what just happened it says what to do next
//   and keeps the back-off. It does no I/O and is tested alone.
// - run_connection_loop does what it says: it reads the mode, authenticates,
//   connects and sleeps, and leaves what differs between the tunnels (their
//   URLs, their log lines, the connection itself) to a TunnelHooks object.

#include "common/result.hpp"
#include "common/websocket.hpp"
#include "parts/api/authorize.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::parts::tunnel {

using Duration = std::chrono::steady_clock::duration;

struct LoopPolicy {
    // How long to wait before looking at the mode again while autonomous.
    Duration autonomous_pause = std::chrono::seconds(5);
    Duration initial_backoff = std::chrono::seconds(1);
    Duration max_backoff = std::chrono::seconds(60);
    // Authenticated, but the answer holds no grant for this tunnel: wait this
    // long, back-off unchanged.
    Duration no_grant_pause = std::chrono::seconds(30);
    // After a connection: none pauses for the back-off and then doubles it;
    // a value pauses that long and leaves the back-off alone.
    std::optional<Duration> pause_after_connection;
};

enum class State {
    WaitingForOnline,  // reading the mode
    Authenticating,    // authorising and building the URLs
    ConnectingConsumer,
    ConnectingProducer,
    Connected,  // the connection runs
    Pausing,    // a sleep before the next mode check
};
std::string_view to_string(State s);

// What the driver reports.
enum class Event {
    Online,
    Autonomous,
    Authorized,  // a grant, and the URLs built from it
    AuthFailed,  // authentication failed (or its answer was unusable)
    NoGrant,     // authenticated, without a grant for this tunnel
    UrlRefused,  // the grant named a URL the tunnel refuses
    ConsumerConnected,
    ConsumerFailed,
    ProducerConnected,
    ProducerFailed,  // the consumer is closed with it
    ConnectionEnded,
    PauseOver,
};
std::string_view to_string(Event e);

// What the driver does next.
struct Action {
    enum class Kind { CheckMode, Authenticate, ConnectConsumer, ConnectProducer, RunConnection, Pause };
    Kind kind;
    Duration pause{};  // for Pause
    bool operator==(const Action&) const = default;
};

class ConnectionLoop {
public:
    explicit ConnectionLoop(LoopPolicy policy = {});

    // The first action: a mode check.
    Action start();
    // The next action after `e`. An event that cannot happen in the current
    // state (a driver fault) throws std::logic_error and changes nothing.
    Action on(Event e);

    State state() const { return state_; }
    // The pause the next failure will cost.
    Duration backoff() const { return backoff_; }

private:
    Action pause(Duration d);
    // Pauses for the back-off, then doubles it.
    Action back_off();

    LoopPolicy policy_;
    State state_ = State::WaitingForOnline;
    Duration backoff_;
};

// What the grant of one attempt gives the tunnel.
struct Urls {
    std::string consumer;  // both carry tokens: never logged
    std::string producer;
};
struct NoGrant {};
struct Refused {};
using Plan = std::variant<Urls, NoGrant, Refused>;

// What differs between the tunnels. Hooks run on the loop's task.
class TunnelHooks {
public:
    virtual ~TunnelHooks() = default;

    // Called with the connection mode locked, when it is autonomous.
    virtual void autonomous() {}
    virtual void auth_failed() {}
    // The URLs of this attempt from the grant, or why there are none.
    virtual Plan plan(const api::AuthorizeResponse& grant) = 0;
    virtual void consumer_connect_failed(const Error& e) = 0;
    virtual void producer_connect_failed(const Error& e) = 0;
    // Runs one connection until it ends. Both sockets are the hook's: the
    // loop keeps nothing of them.
    virtual boost::asio::awaitable<void> run_connection(common::ws::WebSocket consumer,
                                                        common::ws::WebSocket producer) = 0;
    // The connection has ended; the loop pauses for `pause` next.
    virtual void connection_ended(Duration pause) { (void)pause; }
};

// The loop's outside world. Empty members get the agent's own.
struct LoopIo {
    // A fresh AgentApi per call over the loop's configuration source, and its
    // authorize().
    std::function<boost::asio::awaitable<Result<api::AuthorizeResponse>>()> authorize;
    // WebSocket::connect with kTunnelSocketLimits.
    std::function<boost::asio::awaitable<Result<common::ws::WebSocket>>(std::string url)> connect;
    // common::sleep_for.
    std::function<boost::asio::awaitable<void>(Duration)> sleep;
};

// What each tunnel socket may hold of what it has read (ws::Limits): a queue
// message of up to 64 MiB, and no more than 8 MiB or 64 events waiting for
// the tunnel beyond the one being read.
inline constexpr common::ws::Limits kTunnelSocketLimits{
    .max_message = 64 * 1024 * 1024, .max_pending_events = 64, .max_pending_bytes = 8 * 1024 * 1024};

// Runs the loop for ever (only an exception of a hook or of `io` ends it).
// The agent's own authorisation reads the configuration from `config` at each
// attempt.
boost::asio::awaitable<void> run_connection_loop(cc_global::ConnectionMode mode, config::ConfigSource config,
                                                 TunnelHooks& hooks, LoopPolicy policy = {}, LoopIo io = {});

}  // namespace velmora::parts::tunnel
