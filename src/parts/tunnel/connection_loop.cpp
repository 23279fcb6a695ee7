/*
 * Keeps a tunnel connected by alternating two parts: the state machine names an action, the driver
 * awaits it and reports one event, and that event selects the next action. URLs and sockets pass
 * from step to step in the driver's members, so the steps depend on the machine's order: URLs
 * before connects, both sockets before the run. A failed step comes back as an event and leads
 * through a pause to a new mode check. An exception that escapes a step ends the loop.
 */
#include "parts/tunnel/connection_loop.hpp"

#include "common/async.hpp"
#include "common/task.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::parts::tunnel {

namespace asio = boost::asio;
using common::ws::WebSocket;

std::string_view to_string(State s) {
    switch (s) {
        case State::WaitingForOnline:
            return "waiting for online mode";
        case State::Authenticating:
            return "authenticating";
        case State::ConnectingConsumer:
            return "connecting consumer";
        case State::ConnectingProducer:
            return "connecting producer";
        case State::Connected:
            return "connected";
        case State::Pausing:
            return "pausing";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new enumerator is not handled.
    return "?";
}

std::string_view to_string(Event e) {
    switch (e) {
        case Event::Online:
            return "online";
        case Event::Autonomous:
            return "autonomous";
        case Event::Authorized:
            return "authorized";
        case Event::AuthFailed:
            return "authentication failed";
        case Event::NoGrant:
            return "no grant";
        case Event::UrlRefused:
            return "URL refused";
        case Event::ConsumerConnected:
            return "consumer connected";
        case Event::ConsumerFailed:
            return "consumer failed";
        case Event::ProducerConnected:
            return "producer connected";
        case Event::ProducerFailed:
            return "producer failed";
        case Event::ConnectionEnded:
            return "connection ended";
        case Event::PauseOver:
            return "pause over";
    }
    return "?";
}

ConnectionLoop::ConnectionLoop(LoopPolicy policy) : policy_(policy), backoff_(policy.initial_backoff) {}

Action ConnectionLoop::start() {
    state_ = State::WaitingForOnline;
    return {Action::Kind::CheckMode};
}

// The one way into Pausing. Since PauseOver leads back to the mode check, each wait is followed by
// a fresh look at the mode and, when online, a new authorisation.
Action ConnectionLoop::pause(Duration d) {
    state_ = State::Pausing;
    return {Action::Kind::Pause, d};
}

// Uses the current back-off and stores the doubled one, capped. With the default policy, failures
// in a row pause 1, 2, 4, 8, 16, 32, 60 and then 60 s again.
Action ConnectionLoop::back_off() {
    const Duration d = backoff_;
    backoff_ = std::min(backoff_ * 2, policy_.max_backoff);
    return pause(d);
}

// Each accepted event returns from its own branch, and state and back-off change only in those
// branches. What falls through to the throw has therefore altered nothing.
Action ConnectionLoop::on(Event e) {
    switch (state_) {
        case State::WaitingForOnline:
            if (e == Event::Online) {
                state_ = State::Authenticating;
                return {Action::Kind::Authenticate};
            }
            if (e == Event::Autonomous) return pause(policy_.autonomous_pause);
            break;
        case State::Authenticating:
            switch (e) {
                case Event::Authorized:
                    state_ = State::ConnectingConsumer;
                    return {Action::Kind::ConnectConsumer};
                case Event::AuthFailed:
                    return back_off();
                case Event::NoGrant:
                    return pause(policy_.no_grant_pause);
                // Waits for the back-off without doubling it: after two failures from the default
                // 1 s, each refusal in a row pauses 4 s.
                case Event::UrlRefused:
                    return pause(backoff_);
                default:
                    break;
            }
            break;
        case State::ConnectingConsumer:
            if (e == Event::ConsumerConnected) {
                state_ = State::ConnectingProducer;
                return {Action::Kind::ConnectProducer};
            }
            if (e == Event::ConsumerFailed) return back_off();
            break;
        case State::ConnectingProducer:
            if (e == Event::ProducerConnected) {
                // Reset only once both sockets are up. A consumer that connects while the producer
                // keeps failing does not count, so those attempts still grow further apart.
                backoff_ = policy_.initial_backoff;
                state_ = State::Connected;
                return {Action::Kind::RunConnection};
            }
            if (e == Event::ProducerFailed) return back_off();
            break;
        case State::Connected:
            if (e == Event::ConnectionEnded) {
                // The back-off was reset on connect, so without a fixed pause this waits the
                // initial 1 s and leaves 2 s for the next failure. With a fixed pause the next
                // failure still costs 1 s.
                if (policy_.pause_after_connection) return pause(*policy_.pause_after_connection);
                return back_off();
            }
            break;
        case State::Pausing:
            if (e == Event::PauseOver) {
                state_ = State::WaitingForOnline;
                return {Action::Kind::CheckMode};
            }
            break;
    }
    throw std::logic_error("tunnel loop: event \"" + std::string(to_string(e)) + "\" while " +
                           std::string(to_string(state_)));
}

namespace {

void fill_defaults(LoopIo& io, config::ConfigSource config) {
    if (!io.authorize) {
        // The coroutine reads its captured configuration from the function object, not from its
        // own frame, so that object must outlive the call; the driver holds it for the whole loop.
        io.authorize = [config = std::move(config)]() -> asio::awaitable<Result<api::AuthorizeResponse>> {
            const auto agent_api = api::AgentApi::fresh(config);
            co_return co_await api::authorize(agent_api);
        };
    }
    if (!io.connect) {
        io.connect = [](std::string url) { return WebSocket::connect(std::move(url), kTunnelSocketLimits); };
    }
    if (!io.sleep) io.sleep = [](Duration d) { return common::sleep_for(d); };
}

// A failure of the agent's own inside a step is logged and counts as that
// step's failure; a cancellation ends the loop.
void log_step_failure(std::string_view step, const std::exception_ptr& e) {
    // Taken for a failure, a cancellation would become an ordinary event, and the loop would pause
    // and carry on after its task was told to stop.
    if (common::is_cancellation(e)) std::rethrow_exception(e);
    common::log_task_failure(step, e);
}

}  // namespace

namespace {

// Does what the loop says, one step at a time. Each step is a coroutine of
// its own, so that frames stay small (the g++ 12 rule on large frames, README).
class Driver {
public:
    // The hooks are held by reference and must outlive the driver.
    Driver(cc_global::ConnectionMode mode, TunnelHooks& hooks, LoopIo io)
        : mode_(std::move(mode)), hooks_(hooks), io_(std::move(io)) {}

    // Not a coroutine itself: it picks the step and returns its awaitable, so the action is read
    // before anything suspends.
    asio::awaitable<Event> step(const Action& action) {
        switch (action.kind) {
            case Action::Kind::CheckMode:
                return check_mode();
            case Action::Kind::Authenticate:
                return authenticate();
            case Action::Kind::ConnectConsumer:
                return connect_consumer();
            case Action::Kind::ConnectProducer:
                return connect_producer();
            case Action::Kind::RunConnection:
                return run_connection();
            case Action::Kind::Pause:
                return pause(action.pause);
        }
        throw std::logic_error("tunnel loop: unknown action");
    }

private:
    asio::awaitable<Event> check_mode() {
        if (mode_->current() != cc_global::kAutonomous) co_return Event::Online;
        hooks_.autonomous();
        co_return Event::Autonomous;
    }

    asio::awaitable<Event> authenticate() {
        // Stays empty when the call throws, so an exception and a returned error end in the same
        // branch below, with one hook call and one event.
        std::optional<Result<api::AuthorizeResponse>> grant;
        try {
            grant.emplace(co_await io_.authorize());
        } catch (...) {
            log_step_failure("tunnel authentication", std::current_exception());
        }
        if (!grant || !*grant) {
            hooks_.auth_failed();
            co_return Event::AuthFailed;
        }
        // Outside the try block: an exception from the hook ends the loop instead of counting as a
        // failed authentication.
        auto plan = hooks_.plan(**grant);
        if (auto* u = std::get_if<Urls>(&plan)) {
            urls_ = std::move(*u);
            co_return Event::Authorized;
        }
        co_return std::holds_alternative<NoGrant>(plan) ? Event::NoGrant : Event::UrlRefused;
    }

    asio::awaitable<Event> connect_consumer() {
        // Only a returned error becomes ConsumerFailed; an exception from connect leaves the loop.
        auto c = co_await io_.connect(urls_.consumer);
        if (!c) {
            hooks_.consumer_connect_failed(c.error());
            co_return Event::ConsumerFailed;
        }
        consumer_.emplace(std::move(*c));
        co_return Event::ConsumerConnected;
    }

    asio::awaitable<Event> connect_producer() {
        auto p = co_await io_.connect(urls_.producer);
        if (!p) {
            hooks_.producer_connect_failed(p.error());
            // The next attempt connects a consumer of its own from a new grant, so this one has no
            // further use.
            consumer_.reset();  // closes it
            co_return Event::ProducerFailed;
        }
        producer_.emplace(std::move(*p));
        co_return Event::ProducerConnected;
    }

    asio::awaitable<Event> run_connection() {
        // Nothing of this attempt stays here: the hook owns the sockets.
        urls_ = {};
        // Both optionals must be filled here. They are, because the machine asks for this step
        // only after ProducerConnected, which follows ConsumerConnected.
        WebSocket c = std::move(*consumer_);
        WebSocket p = std::move(*producer_);
        // Moving out of an optional leaves it holding a moved-from socket; reset makes it empty.
        consumer_.reset();
        producer_.reset();
        try {
            co_await hooks_.run_connection(std::move(c), std::move(p));
        } catch (...) {
            log_step_failure("tunnel connection", std::current_exception());
        }
        co_return Event::ConnectionEnded;
    }

    asio::awaitable<Event> pause(Duration d) {
        co_await io_.sleep(d);
        co_return Event::PauseOver;
    }

    cc_global::ConnectionMode mode_;
    TunnelHooks& hooks_;
    LoopIo io_;
    Urls urls_;
    std::optional<WebSocket> consumer_;
    std::optional<WebSocket> producer_;
};

}  // namespace

asio::awaitable<void> run_connection_loop(cc_global::ConnectionMode mode, config::ConfigSource config,
                                          TunnelHooks& hooks, LoopPolicy policy, LoopIo io) {
    // Must come before the driver takes over the functions, as it calls them without checking for
    // empty ones.
    fill_defaults(io, std::move(config));
    ConnectionLoop loop(policy);
    Driver driver(std::move(mode), hooks, std::move(io));
    Action action = loop.start();
    for (;;) {
        const Event event = co_await driver.step(action);
        action = loop.on(event);
        // Called after the machine has handled the event, because only then is the length of the
        // pause known. The sleep itself is the next step, so the hook runs before it.
        if (event == Event::ConnectionEnded) hooks.connection_ended(action.pause);
    }
}

}  // namespace velmora::parts::tunnel
