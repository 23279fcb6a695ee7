#include "parts/terminal_tunnel/tunnel.hpp"

#include "common/async.hpp"
#include "common/inbox.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/config.hpp"
#include "parts/message_queue.hpp"
#include "parts/terminal_cap.hpp"
#include "parts/terminal_identity.hpp"
#include "parts/terminal_tunnel/gateway.hpp"
#include "parts/terminal_tunnel/keepalive.hpp"
#include "parts/terminal_tunnel/producer.hpp"
#include "parts/terminal_tunnel/pulsar.hpp"
#include "parts/tunnel/feeds.hpp"
#include "parts/tunnel/socket_events.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace velmora::parts::terminal_tunnel {
namespace {

namespace asio = boost::asio;
namespace manager = edge_terminal::manager;
using common::ws::Event;
using common::ws::WebSocket;
using tunnel::printable;

constexpr log::Target kLog{"velmora::parts::terminal_tunnel"};

// A Close and the end of the stream end the loop without a line.
constexpr tunnel::SocketLines kConsumerLines{
    .target = kLog,
    .ping_failed = {log::Level::Error, "Terminal tunnel: consumer keep-alive ping failed: {}"},
    .closed = {},
    .read_error = {log::Level::Error, "Terminal tunnel: consumer error: {}"},
    .ended = {},
};

// What the main loop of a connection waits on: its keep-alive tick and the
// producer task's end (control), and the consumer socket's events (data).
struct Tick {};
struct ProducerEnded {
    std::optional<std::string> failure;  // the task failed with this, rather than ending
};
using MainSignal = std::variant<Tick, ProducerEnded>;
using MainInbox = common::Inbox<MainSignal, Event>;

// The producer task, which then tells the main loop how it ended.
asio::awaitable<void> producer_then_tell(common::ws::Reader reader, common::ws::Writer writer,
                                         std::shared_ptr<manager::Outbound> outbound,
                                         std::chrono::steady_clock::duration keepalive,
                                         std::shared_ptr<MainInbox> main) {
    std::exception_ptr failure;
    try {
        co_await terminal_producer_task(std::move(reader), std::move(writer), std::move(outbound), keepalive);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && common::is_cancellation(failure) && co_await common::cancelled()) std::rethrow_exception(failure);
    ProducerEnded ended;
    if (failure) ended.failure = common::failure_text(failure);
    auto telling = main->post(MainSignal(std::move(ended)));
    co_await std::move(telling);
}

// One connection's main loop: the consumer socket and the session manager's
// input.
class Connection {
public:
    Connection(common::ws::Writer consumer, manager::Inbound::Sender to_session)
        : consumer_(std::move(consumer)), to_session_(std::move(to_session)) {}

    // Handles one item; false when the connection ends.
    asio::awaitable<bool> handle(MainInbox::Item item) {
        switch (item.index()) {
            case 0: {
                auto& signal = std::get<0>(item);
                if (auto* ended = std::get_if<ProducerEnded>(&signal)) {
                    if (ended->failure)
                        kLog.error("Terminal tunnel: producer task failed: {}; tearing down the tunnel",
                                   *ended->failure);
                    else kLog.warn("Terminal tunnel: producer half ended; tearing down the tunnel");
                    co_return false;
                }
                co_return co_await events_.ping(consumer_);
            }
            case 1: {
                auto op = on_event(std::move(std::get<1>(item)));
                co_return co_await std::move(op);
            }
            // The consumer's reader ends only after the event that ends the
            // connection, which ended this loop: not reached.
            default:
                co_return false;
        }
    }

    // The session manager sees the end of its input.
    void end_input() { to_session_ = manager::Inbound::Sender(); }

private:
    asio::awaitable<bool> on_event(Event e) {
        if (e.kind != Event::Kind::Text) co_return events_.on_event(e);
        co_return co_await on_text(std::move(e.data));
    }

    asio::awaitable<bool> on_text(std::string text) {
        auto unwrapped = unwrap_bytes_from_pulsar(text);
        text = {};
        if (!unwrapped) {
            kLog.warn("Terminal tunnel: bad Pulsar frame: {}", unwrapped.error().message);
            co_return true;
        }
        auto& [envelope, message_id] = *unwrapped;
        if (first_inbound_) {
            kLog.info("Terminal: received first inbound frame ({} bytes) — browser→agent path live", envelope.size());
            first_inbound_ = false;
        }
        // Acknowledged only once the session manager's queue has taken it:
        // a message that the agent loses is delivered again.
        if (!co_await to_session_.send(std::move(envelope))) co_return false;  // the session manager has stopped
        auto ack = message_queue::acknowledgement(message_queue::AckForm::IdThenAck, message_id);
        auto sent = co_await consumer_.send_text(std::move(ack));
        if (!sent) kLog.error("Terminal tunnel: consumer ack failed: {}", sent.error().message);
        co_return sent.has_value();
    }

    common::ws::Writer consumer_;
    manager::Inbound::Sender to_session_;
    tunnel::SocketEvents events_{kConsumerLines};
    bool first_inbound_ = true;
};

// The end of a connection, however its loop ends: the session manager's
// input ends, both child tasks are aborted (not waited for), and the
// consumer's helpers stop.
struct Teardown {
    Connection& connection;
    std::shared_ptr<MainInbox> main;
    common::TaskHandle session, producer;
    std::optional<tunnel::SocketFeeds> feeds;
    ~Teardown() {
        connection.end_input();
        producer.abort();
        session.abort();
        main->close();
        if (feeds) feeds->stop();
    }
};

class TerminalHooks final : public tunnel::TunnelHooks {
public:
    TerminalHooks(config::ConfigSource config, std::string agent_id, edge_terminal::Bytes private_key,
                  std::shared_ptr<manager::CapVerifier> verifier, TerminalTunnelOptions options)
        : config_(std::move(config)),
          agent_id_(std::move(agent_id)),
          private_key_(std::move(private_key)),
          verifier_(std::move(verifier)),
          options_(std::move(options)) {}

    tunnel::Plan plan(const api::AuthorizeResponse& answer) override {
        if (!answer.terminal_tunnel) {
            kLog.debug("Terminal tunnel: no grant in auth response (not enrolled yet); waiting");
            return tunnel::NoGrant{};
        }
        const auto& grant = *answer.terminal_tunnel;
        const auto config = config_.load();
        auto route = plan_route(agent_id_, grant, config);
        if (!route) return tunnel::Refused{};
        tunnel::Urls urls;
        urls.consumer = consumer_url(*route, grant.requests_token);
        urls.producer = producer_url(*route, grant.responses_token);
        requests_topic_ = route->requests_topic;
        responses_topic_ = route->responses_topic;
        return urls;
    }

    void consumer_connect_failed(const Error& e) override {
        kLog.error("Terminal tunnel: consumer connect failed: {}", e.message);
    }
    void producer_connect_failed(const Error& e) override {
        kLog.error("Terminal tunnel: producer connect failed: {}", e.message);
    }

    asio::awaitable<void> run_connection(WebSocket consumer, WebSocket producer) override {
        auto keeping_consumer = enable_tcp_keepalive(consumer, "consumer");
        co_await std::move(keeping_consumer);
        auto keeping_producer = enable_tcp_keepalive(producer, "producer");
        co_await std::move(keeping_producer);
        kLog.info("Terminal tunnel connected ({} / {})", printable(requests_topic_), printable(responses_topic_));

        auto ex = co_await asio::this_coro::executor;
        auto inbound = options_.session.make_inbound();
        auto outbound = std::make_shared<manager::Outbound>(manager::kOutboundEnvelopes);
        auto [consumer_reader, consumer_writer] = std::move(consumer).split();
        auto [producer_reader, producer_writer] = std::move(producer).split();
        // The consumer's reader already holds what is waiting: one event here.
        auto main = MainInbox::make({.max_control = 4, .max_data = 1});

        // The inbound sender exists before the session manager starts: it
        // would otherwise find its input ended.
        Connection connection(std::move(consumer_writer), inbound->sender());
        Teardown teardown{connection, main, {}, {}, std::nullopt};
        teardown.session = common::TaskHandle::spawn(
            ex, "Terminal tunnel session manager",
            terminal_session_task(options_.session.run, private_key_, verifier_, inbound, outbound));
        teardown.producer =
            common::TaskHandle::spawn(ex, "Terminal tunnel producer",
                                      producer_then_tell(std::move(producer_reader), std::move(producer_writer),
                                                         outbound, options_.keepalive, main));
        tunnel::Deliver<Event> to_main = [sender = main->sender()](Event e) { return sender.send(std::move(e)); };
        teardown.feeds.emplace(ex, "Terminal tunnel consumer", std::move(consumer_reader), std::move(to_main),
                               options_.keepalive, [main] { return main->post(MainSignal(Tick{})); });

        for (bool open = true; open;) {
            auto next = main->receive();
            auto item = co_await std::move(next);
            open = co_await connection.handle(std::move(item));
        }
    }

    void connection_ended(tunnel::Duration) override { kLog.info("Terminal tunnel disconnected; reconnecting"); }

private:
    config::ConfigSource config_;
    std::string agent_id_;
    edge_terminal::Bytes private_key_;
    std::shared_ptr<manager::CapVerifier> verifier_;
    TerminalTunnelOptions options_;
    // Of the current attempt.
    std::string requests_topic_;
    std::string responses_topic_;
};

// The agent's Noise key pair; may write the configuration file.
asio::awaitable<std::optional<edge_terminal::noise::AgentKeypair>> load_identity(config::AgentConfig config) {
    auto op = common::run_blocking([config] { return terminal_identity::load_or_create(config); });
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> terminal_tunnel_task(cc_global::ConnectionMode mode, config::ConfigSource source,
                                           TerminalTunnelOptions options) {
    if (!options.session.make_inbound || !options.session.run)
        throw std::invalid_argument("terminal tunnel: no session manager given");
    const auto config = source.load();
    const std::string agent_id = config.get_agent_id();
    if (agent_id.empty()) {
        kLog.error("Terminal tunnel: no agent_id configured, not starting");
        co_return;
    }
    auto keypair = co_await load_identity(config);
    if (!keypair) {
        kLog.error("Terminal tunnel: could not load/create Noise identity; not starting");
        co_return;
    }
    // One verifier for every connection: a token used on one is refused on
    // the next until it expires.
    std::shared_ptr<manager::CapVerifier> verifier = std::make_shared<terminal_cap::HmacCapVerifier>(
        terminal_cap::HmacCapVerifier::from_agent_secret(config.get_agent_secret()));
    kLog.info("Terminal tunnel starting for agent_id={}", agent_id);

    const auto policy = options.policy;
    auto io = options.io;
    // On the heap (the g++ 12 rule on large frames, README).
    const auto hooks = std::make_unique<TerminalHooks>(source, agent_id, std::move(keypair->private_key),
                                                       std::move(verifier), std::move(options));
    co_await tunnel::run_connection_loop(std::move(mode), std::move(source), *hooks, policy, std::move(io));
}

}  // namespace velmora::parts::terminal_tunnel
