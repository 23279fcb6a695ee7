#include "parts/solvane/tunnel.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/config.hpp"
#include "parts/message_queue.hpp"
#include "parts/tunnel/feeds.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
using common::ws::Event;
using common::ws::WebSocket;
using tunnel::printable;

constexpr log::Target kLog{"velmora::parts::solvane"};

constexpr std::string_view kUpstreamTopic = "solvane-upstream";
constexpr std::size_t kLargeMessage = 1'000'000;
constexpr std::size_t kReceiptShown = 120;

// At most `limit` bytes of `text`, cut back to the start of a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// Hands a consumer event to the main loop; a text first waits for its
// share of the budget, so that nothing more is read from the consumer while
// the budget is spent. A request holds about three quarters of its text (the
// payload's Base64 decoded).
asio::awaitable<bool> admit(Event e, MainInbox::Sender to, std::shared_ptr<ByteBudget> budget) {
    ConsumerEvent item{std::move(e), {}};
    if (item.event.kind == Event::Kind::Text) {
        auto taking = budget->acquire(item.event.data.size() / 4 * 3);
        item.held = co_await std::move(taking);
    }
    auto op = to.send(std::move(item));
    co_return co_await std::move(op);
}

// One connection's main loop and what it holds.
class Connection {
public:
    Connection(std::shared_ptr<const ForwardingClient> client, std::shared_ptr<ReplyRelay> relay,
               common::ws::Writer consumer, std::shared_ptr<OutboundQueue> outbound)
        : client_(std::move(client)),
          relay_(std::move(relay)),
          consumer_(std::move(consumer)),
          outbound_(std::move(outbound)) {}

    // Handles one item; false when the connection ends.
    asio::awaitable<bool> handle(MainInbox::Item item) {
        switch (item.index()) {
            case 0:
                if (std::get<0>(item) == MainSignal::ProducerLost) {
                    kLog.error("Solvane tunnel: producer connection lost, reconnecting");
                    co_return false;
                } else {
                    auto op = consumer_.ping();
                    auto sent = co_await std::move(op);
                    if (!sent) kLog.error("Solvane tunnel: consumer ping send failed");
                    co_return sent.has_value();
                }
            case 1: {
                auto op = on_event(std::move(std::get<1>(item)));
                co_return co_await std::move(op);
            }
            default:
                // The consumer's reader ends only after the event that ends
                // the connection, which ended this loop: not reached.
                kLog.info("Solvane tunnel: consumer stream ended");
                co_return false;
        }
    }

private:
    asio::awaitable<bool> on_event(ConsumerEvent item) {
        Event& e = item.event;
        switch (e.kind) {
            case Event::Kind::Text: {
                auto op = on_text(std::move(e.data), std::move(item.held));
                co_return co_await std::move(op);
            }
            case Event::Kind::Close: kLog.info("Solvane tunnel: consumer closed"); co_return false;
            case Event::Kind::Error: kLog.error("Solvane tunnel: consumer error: {}", e.data); co_return false;
            case Event::Kind::End: kLog.info("Solvane tunnel: consumer stream ended"); co_return false;
            // A Ping was answered by the socket's reader; Binary and Pong mean nothing here.
            default: co_return true;
        }
    }

    asio::awaitable<bool> on_text(std::string text, ByteBudget::Lease held) {
        auto consumed = message_queue::read_consumer_message(text);
        if (log::enabled(kLog.name, log::Level::Debug))
            kLog.debug("Solvane tunnel: raw frame: {} bytes, messageId={}", text.size(),
                       consumed ? printable(consumed->message_id) : std::string("(unreadable)"));
        text = {};
        if (!consumed) {
            kLog.warn("Solvane tunnel: failed to unwrap message: {}", printable(consumed.error().message));
            co_return true;
        }
        auto message = unwrap_payload(consumed->payload);
        consumed->payload = {};
        if (!message) {
            kLog.warn("Solvane tunnel: failed to unwrap message: {}", printable(message.error().message));
            co_return true;
        }
        // Acknowledged before the request runs.
        auto ack = message_queue::acknowledgement(message_queue::AckForm::IdOnly, consumed->message_id);
        auto op = consumer_.send_text(std::move(ack));
        auto sent = co_await std::move(op);
        if (!sent) {
            kLog.error("Solvane tunnel: failed to ack, reconnecting");
            co_return false;
        }
        if (auto* request = std::get_if<Request>(&*message)) {
            auto ex = co_await asio::this_coro::executor;
            ReplyPath path{std::move(held), relay_};
            common::spawn(ex, "Solvane tunnel request",
                          handle_forwarded_request(std::move(*request), client_, outbound_->sender(), std::move(path)));
        }
        // A response on the consumer is dropped after its acknowledgement.
        co_return true;
    }

    std::shared_ptr<const ForwardingClient> client_;
    std::shared_ptr<ReplyRelay> relay_;
    common::ws::Writer consumer_;
    std::shared_ptr<OutboundQueue> outbound_;
};

class SolvaneHooks final : public tunnel::TunnelHooks {
public:
    SolvaneHooks(std::string agent_id, std::shared_ptr<const ForwardingClient> client, SolvaneOptions options)
        : agent_id_(std::move(agent_id)),
          client_(std::move(client)),
          options_(std::move(options)),
          budget_(options_.budget ? options_.budget : ByteBudget::make()),
          relay_(std::make_shared<ReplyRelay>(options_.reply_keep, budget_->limit())) {}

    void autonomous() override { kLog.debug("Solvane tunnel: autonomous mode, waiting..."); }
    void auth_failed() override { kLog.error("Solvane tunnel: auth failed, retrying..."); }

    tunnel::Plan plan(const api::AuthorizeResponse& grant) override {
        const auto config = config::AgentConfig::load();
        const std::string topic = "solvane-requests-" + agent_id_;
        const std::string subscription = "agent-" + agent_id_;
        tunnel::Urls urls;
        urls.consumer = message_queue::consumer_url(
            config.queue_consumer_base_url(), topic, subscription,
            {{"token", grant.solvane_tunnel.consumer_token}, {"subscriptionType", "Failover"}});
        urls.producer =
            message_queue::producer_url(config.queue_producer_base_url(), kUpstreamTopic, grant.solvane_tunnel.producer_token);
        kLog.info("Solvane tunnel connecting consumer={} producer={}", topic, kUpstreamTopic);
        return urls;
    }

    void consumer_connect_failed(const Error& e) override {
        kLog.error("Solvane tunnel: consumer connect failed: {}", e.message);
    }
    void producer_connect_failed(const Error& e) override {
        kLog.error("Solvane tunnel: producer connect failed: {}", e.message);
    }

    asio::awaitable<void> run_connection(WebSocket consumer, WebSocket producer) override {
        kLog.info("Solvane tunnel connected");
        auto ex = co_await asio::this_coro::executor;
        auto [consumer_reader, consumer_writer] = std::move(consumer).split();
        auto [producer_reader, producer_writer] = std::move(producer).split();

        // The socket's reader already holds what is waiting: one event here.
        auto inbox = MainInbox::make({.max_control = 4, .max_data = 1});
        auto outbound = make_outbound_queue();
        // The main loop's sender keeps the writer while the connection runs.
        const OutboundSender held = outbound->sender();
        // Replies kept from earlier connections go out first.
        auto kept = relay_->attach(outbound);
        common::spawn(ex, "Solvane tunnel writer",
                      solvane_writer_task(std::move(producer_reader), std::move(producer_writer), outbound, inbox,
                                          options_.keepalive, relay_, std::move(kept)));
        tunnel::Deliver<Event> to_inbox = [sender = inbox->sender(), budget = budget_](Event e) {
            return admit(std::move(e), sender, budget);
        };
        auto reader = common::TaskHandle::spawn(ex, "Solvane tunnel consumer reader",
                                                tunnel::feed_events(std::move(consumer_reader), std::move(to_inbox)));
        auto ticker = common::TaskHandle::spawn(
            ex, "Solvane tunnel consumer keep-alive",
            tunnel::feed_ticks(options_.keepalive, [inbox] { return inbox->post(MainSignal::Tick); }));

        Connection connection(client_, relay_, std::move(consumer_writer), outbound);
        for (bool open = true; open;) {
            auto next = inbox->receive();
            auto item = co_await std::move(next);
            auto handled = connection.handle(std::move(item));
            open = co_await std::move(handled);
        }
        // The writer learns nothing more from here and takes only the replies
        // of this connection's requests; the consumer closes once its reader
        // has let go of it.
        relay_->detach(outbound.get());
        inbox->close();
        reader.abort();
        ticker.abort();
    }

    void connection_ended(tunnel::Duration pause) override {
        kLog.info("Solvane tunnel disconnected, reconnecting in {}s...",
                  std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    }

private:
    std::string agent_id_;
    std::shared_ptr<const ForwardingClient> client_;
    SolvaneOptions options_;
    std::shared_ptr<ByteBudget> budget_;
    std::shared_ptr<ReplyRelay> relay_;
};

// Writes one reply; false when the producer failed.
asio::awaitable<bool> write_reply(Outgoing reply, common::ws::Writer& producer) {
    const std::size_t size = reply.text.size();
    if (size > kLargeMessage)
        kLog.info("Solvane tunnel: writing large message to producer sink ({} bytes, {:.1f} MB)", size,
                  static_cast<double>(size) / 1048576.0);
    auto op = producer.send_text(std::move(reply.text), write_deadline(size));
    auto sent = co_await std::move(op);
    if (!sent) {
        kLog.error("Solvane tunnel: producer sink write failed: {}", sent.error().message);
        // Part of it may have gone out: sent again, it could arrive twice.
        ReplyRelay::drop(reply, "the producer failed while it was written");
    }
    co_return sent.has_value();
}

// What the writer does with one item; false when it ends.
asio::awaitable<bool> write_one(OutboundQueue::Item item, common::ws::Writer& producer) {
    switch (item.index()) {
        case 0: {
            auto& signal = std::get<0>(item);
            if (std::holds_alternative<WriterTick>(signal)) {
                auto op = producer.ping();
                auto sent = co_await std::move(op);
                if (!sent) kLog.error("Solvane tunnel: producer ping send failed");
                co_return sent.has_value();
            }
            const Event& e = std::get<Event>(signal);
            switch (e.kind) {
                case Event::Kind::Text:
                    if (log::enabled(kLog.name, log::Level::Debug))
                        kLog.debug("Solvane tunnel: producer ack receipt: {}", printable(utf8_prefix(e.data, kReceiptShown)));
                    co_return true;
                case Event::Kind::Close:
                    kLog.warn("Solvane tunnel: producer received Close frame: reason \"{}\"", printable(e.data));
                    co_return false;
                case Event::Kind::Error: kLog.error("Solvane tunnel: producer read error: {}", e.data); co_return false;
                case Event::Kind::End: kLog.debug("Solvane tunnel: producer stream ended"); co_return false;
                // A Ping was answered by the socket's reader; Binary and Pong mean nothing here.
                default: co_return true;
            }
        }
        case 1: {
            auto op = write_reply(std::move(std::get<1>(item)), producer);
            co_return co_await std::move(op);
        }
        default: kLog.debug("Solvane tunnel: all writer senders dropped"); co_return false;
    }
}

}  // namespace

std::chrono::steady_clock::duration write_deadline(std::size_t size) {
    return std::chrono::seconds(30) + std::chrono::seconds(size / (64 * 1024));
}

asio::awaitable<void> solvane_writer_task(common::ws::Reader producer_reader, common::ws::Writer producer_writer,
                                          std::shared_ptr<OutboundQueue> outbound, std::shared_ptr<MainInbox> lost,
                                          std::chrono::steady_clock::duration keepalive,
                                          std::shared_ptr<ReplyRelay> relay, std::deque<Outgoing> kept) {
    auto ex = co_await asio::this_coro::executor;
    tunnel::Deliver<Event> to_writer = [outbound](Event e) { return outbound->post(WriterSignal(std::move(e))); };
    auto reader = common::TaskHandle::spawn(ex, "Solvane tunnel producer reader",
                                            tunnel::feed_events(std::move(producer_reader), std::move(to_writer)));
    auto ticker = common::TaskHandle::spawn(
        ex, "Solvane tunnel producer keep-alive",
        tunnel::feed_ticks(keepalive, [outbound] { return outbound->post(WriterSignal(WriterTick{})); }));
    bool open = true;
    while (open && !kept.empty()) {
        auto written = write_reply(std::move(kept.front()), producer_writer);
        kept.pop_front();
        open = co_await std::move(written);
    }
    while (open) {
        auto next = outbound->receive();
        auto item = co_await std::move(next);
        auto written = write_one(std::move(item), producer_writer);
        open = co_await std::move(written);
    }
    kLog.debug("Solvane tunnel: writer task exiting");
    // Replies still to come are refused; the producer closes once its reader
    // has let go of it.
    auto unwritten = outbound->close();
    reader.abort();
    ticker.abort();
    auto telling = lost->post(MainSignal::ProducerLost);
    co_await std::move(telling);
    // What this writer took but did not write goes to the next connection.
    for (auto* left : {&kept, &unwritten}) {
        for (auto& reply : *left) {
            auto handing = relay->deliver(std::move(reply));
            co_await std::move(handing);
        }
    }
}

asio::awaitable<void> solvane_tunnel_task(cc_global::ConnectionMode mode) {
    SolvaneOptions defaults;
    auto task = solvane_tunnel_task(std::move(mode), std::move(defaults));
    co_await std::move(task);
}

asio::awaitable<void> solvane_tunnel_task(cc_global::ConnectionMode mode, SolvaneOptions options) {
    const std::string agent_id = config::AgentConfig::load().get_agent_id();
    if (agent_id.empty()) {
        kLog.error("Solvane tunnel: no agent_id configured, not starting");
        co_return;
    }
    kLog.info("Solvane tunnel starting for agent_id={}", agent_id);
    auto client = build_forwarding_client(options.forwarding);
    if (!client) {
        kLog.error("Solvane tunnel: failed to build HTTP client: {}", client.error().message);
        co_return;
    }
    const auto policy = options.policy;
    auto io = options.io;
    SolvaneHooks hooks(agent_id, std::move(*client), std::move(options));
    auto loop = tunnel::run_connection_loop(std::move(mode), hooks, policy, std::move(io));
    co_await std::move(loop);
}

}  // namespace velmora::parts::solvane
