#include "parts/solvane/tunnel.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/config.hpp"
#include "parts/message_queue.hpp"
#include "parts/tunnel/feeds.hpp"
#include "parts/tunnel/socket_events.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
using common::ws::Event;
using common::ws::WebSocket;
using tunnel::printable;

constexpr log::Target kLog{"velmora::parts::solvane"};

constexpr std::string_view kUpstreamTopic = "solvane-upstream";

constexpr tunnel::SocketLines kConsumerLines{
    .target = kLog,
    .ping_failed = {log::Level::Error, "Solvane tunnel: consumer ping send failed"},
    .closed = {log::Level::Info, "Solvane tunnel: consumer closed"},
    .read_error = {log::Level::Error, "Solvane tunnel: consumer error: {}"},
    .ended = {log::Level::Info, "Solvane tunnel: consumer stream ended"},
};
constexpr tunnel::SocketLines kProducerLines{
    .target = kLog,
    .ping_failed = {log::Level::Error, "Solvane tunnel: producer ping send failed"},
    .closed = {log::Level::Warn, "Solvane tunnel: producer received Close frame: reason \"{}\""},
    .read_error = {log::Level::Error, "Solvane tunnel: producer read error: {}"},
    .ended = {log::Level::Debug, "Solvane tunnel: producer stream ended"},
};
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
    co_return co_await to.send(std::move(item));
}

// A message's acknowledgement to write, and the request that runs once it
// is out (none for a response, which is only acknowledged).
struct PendingAck {
    std::string ack;
    std::optional<Request> request;
    ByteBudget::Lease held;
};
using AckQueue = common::Inbox<std::monostate, PendingAck>;

// What the acknowledging task of a connection uses.
struct Acknowledging {
    std::shared_ptr<AckQueue> acks;
    common::ws::Writer consumer;
    std::shared_ptr<MainInbox> main;
    std::shared_ptr<const ForwardingClient> client;
    OutboundSender outbound;  // keeps the writer while requests may still start
    std::shared_ptr<ReplyRelay> relay;
};

// The acknowledging task of a connection, in small steps, each a small
// frame (the g++ 12 rule on large frames, README).
class Acknowledger {
public:
    explicit Acknowledger(Acknowledging with) : with_(std::move(with)) {}

    // Every acknowledgement waiting now, at least one; false once the
    // queue is closed.
    asio::awaitable<bool> take() {
        auto item = co_await with_.acks->receive();
        if (item.index() != 1) co_return false;
        batch_.push_back(std::move(std::get<1>(item)));
        while (auto more = with_.acks->try_receive_data()) batch_.push_back(std::move(*more));
        co_return true;
    }

    // Writes them in one turn on the consumer.
    asio::awaitable<common::ws::Writer::Sent> write() {
        std::vector<std::string> texts;
        texts.reserve(batch_.size());
        for (auto& pending : batch_) texts.push_back(std::move(pending.ack));
        co_return co_await with_.consumer.send_texts(std::move(texts));
    }

    // Starts the requests of the first `count`, whose acknowledgements are
    // out; the rest are dropped.
    void start(std::size_t count, const asio::any_io_executor& ex) {
        for (std::size_t i = 0; i < count && i < batch_.size(); ++i) {
            auto& pending = batch_[i];
            if (!pending.request) continue;
            ReplyPath path{std::move(pending.held), with_.relay};
            // On a strand of its own, where its exchange with the target runs
            // too: its socket's and timers' handlers never run at once.
            common::spawn(
                common::new_strand(ex), "Solvane tunnel request",
                handle_forwarded_request(std::move(*pending.request), with_.client, with_.outbound, std::move(path)));
        }
        batch_.clear();
    }

    // A write failed: nothing more is taken, and the main loop is told.
    asio::awaitable<void> fail() {
        kLog.error("Solvane tunnel: failed to ack, reconnecting");
        with_.acks->close();
        co_await with_.main->post(MainSignal::AckFailed);
    }

private:
    Acknowledging with_;
    std::vector<PendingAck> batch_;
};

// Writes the acknowledgements in the order the messages came, all that wait
// at one time in one turn on the consumer, and starts each request once its
// acknowledgement is out. It ends when the main loop closes the queue (after
// the turn it is in: what was acknowledged runs) or when a write fails:
// what was not written is dropped unacknowledged, and the main loop is told.
asio::awaitable<void> acknowledge(std::shared_ptr<Acknowledger> acker) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (!co_await acker->take()) co_return;
        auto writing = acker->write();
        auto sent = co_await std::move(writing);
        acker->start(sent.count, ex);
        if (!sent.result) {
            co_await acker->fail();
            co_return;
        }
    }
}

// One connection's main loop and what it holds.
class Connection {
public:
    Connection(common::ws::Writer consumer, AckQueue::Sender acks)
        : consumer_(std::move(consumer)), acks_(std::move(acks)) {}

    // Handles one item; false when the connection ends.
    asio::awaitable<bool> handle(MainInbox::Item item) {
        switch (item.index()) {
            case 0:
                if (std::get<0>(item) == MainSignal::ProducerLost) {
                    kLog.error("Solvane tunnel: producer connection lost, reconnecting");
                    co_return false;
                } else if (std::get<0>(item) == MainSignal::AckFailed) {
                    // Logged by the acknowledging task.
                    co_return false;
                } else {
                    co_return co_await events_.ping(consumer_);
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
        if (e.kind != Event::Kind::Text) co_return events_.on_event(e);
        co_return co_await on_text(std::move(e.data), std::move(item.held));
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
        // Acknowledged before the request runs; a response on the consumer
        // is dropped after its acknowledgement.
        PendingAck pending{message_queue::acknowledgement(message_queue::AckForm::IdOnly, consumed->message_id),
                           std::nullopt, std::move(held)};
        if (auto* request = std::get_if<Request>(&*message)) pending.request = std::move(*request);
        auto op = acks_.send(std::move(pending));
        // Refused: an acknowledgement failed, and the connection ends.
        co_return co_await std::move(op);
    }

    common::ws::Writer consumer_;
    AckQueue::Sender acks_;
    tunnel::SocketEvents events_{kConsumerLines};
};

class SolvaneHooks final : public tunnel::TunnelHooks {
public:
    SolvaneHooks(config::ConfigSource config, std::string agent_id, std::shared_ptr<const ForwardingClient> client,
                 SolvaneOptions options)
        : config_(std::move(config)),
          agent_id_(std::move(agent_id)),
          client_(std::move(client)),
          options_(std::move(options)),
          budget_(options_.budget ? options_.budget : ByteBudget::make()),
          relay_(std::make_shared<ReplyRelay>(options_.reply_keep, budget_->limit())) {}

    void autonomous() override { kLog.debug("Solvane tunnel: autonomous mode, waiting..."); }
    void auth_failed() override { kLog.error("Solvane tunnel: auth failed, retrying..."); }

    tunnel::Plan plan(const api::AuthorizeResponse& grant) override {
        const auto config = config_.load();
        const std::string topic = "solvane-requests-" + agent_id_;
        const std::string subscription = "agent-" + agent_id_;
        tunnel::Urls urls;
        urls.consumer = message_queue::consumer_url(
            config.queue_consumer_base_url(), topic, subscription,
            {{"token", grant.solvane_tunnel.consumer_token}, {"subscriptionType", "Failover"}});
        urls.producer = message_queue::producer_url(config.queue_producer_base_url(), kUpstreamTopic,
                                                    grant.solvane_tunnel.producer_token);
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

        // Texts wait here with their share of the budget, which bounds them.
        auto inbox = MainInbox::make({.max_control = 4, .max_data = kOutboundMessages});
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
        const tunnel::SocketFeeds feeds(ex, "Solvane tunnel consumer", std::move(consumer_reader), std::move(to_inbox),
                                        options_.keepalive, [inbox] { return inbox->post(MainSignal::Tick); });

        // Up to one outbound queue's worth of acknowledgements wait together.
        // The main loop's sender is made first: the task ends once none is left.
        auto acks = AckQueue::make({.max_control = 1, .max_data = kOutboundMessages});
        Connection connection(consumer_writer, acks->sender());
        auto acker = std::make_shared<Acknowledger>(
            Acknowledging{acks, std::move(consumer_writer), inbox, client_, held, relay_});
        common::spawn(ex, "Solvane tunnel acknowledgements", acknowledge(std::move(acker)));
        for (bool open = true; open;) {
            auto next = inbox->receive();
            auto item = co_await std::move(next);
            open = co_await connection.handle(std::move(item));
        }
        // The writer learns nothing more from here and takes only the replies
        // of this connection's requests; the consumer closes once its reader
        // has let go of it.
        relay_->detach(outbound.get());
        // Messages not yet acknowledged are dropped: the queue sends them again.
        acks->close();
        inbox->close();
        feeds.stop();
    }

    void connection_ended(tunnel::Duration pause) override {
        kLog.info("Solvane tunnel disconnected, reconnecting in {}s...",
                  std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    }

private:
    config::ConfigSource config_;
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

// Replies below this size go out together with those queued behind them;
// their write deadline is the socket's own (write_deadline() adds nothing).
constexpr std::size_t kBatchedReply = 64 * 1024;
// What one turn of small replies holds at most: their texts are copies, so
// that those not written can still go to the next connection.
constexpr std::size_t kBatchedBytes = 1024 * 1024;

// Writes `replies`, runs of small ones each in one turn on the producer;
// false when the producer failed. The replies that were not written then
// go to `unwritten`.
asio::awaitable<bool> write_replies(std::vector<Outgoing> replies, common::ws::Writer& producer,
                                    std::deque<Outgoing>& unwritten) {
    std::size_t at = 0;
    bool open = true;
    while (open && at < replies.size()) {
        if (replies[at].text.size() >= kBatchedReply) {
            auto written = write_reply(std::move(replies[at]), producer);
            ++at;
            open = co_await std::move(written);
            continue;
        }
        std::vector<std::string> texts;
        std::size_t bytes = 0;
        for (std::size_t i = at; i < replies.size() && replies[i].text.size() < kBatchedReply && bytes < kBatchedBytes;
             ++i) {
            texts.push_back(replies[i].text);
            bytes += replies[i].text.size();
        }
        auto sent = co_await producer.send_texts(std::move(texts));
        for (const std::size_t end = at + sent.count; at < end; ++at) replies[at] = Outgoing{};
        if (!sent.result) {
            kLog.error("Solvane tunnel: producer sink write failed: {}", sent.result.error().message);
            // Part of it may have gone out: sent again, it could arrive twice.
            if (at < replies.size()) ReplyRelay::drop(replies[at++], "the producer failed while it was written");
            open = false;
        }
    }
    for (; at < replies.size(); ++at) unwritten.push_back(std::move(replies[at]));
    co_return open;
}

// What the writer does with one item; false when it ends.
asio::awaitable<bool> write_one(OutboundQueue::Item item, common::ws::Writer& producer) {
    switch (item.index()) {
        case 0: {
            const tunnel::SocketEvents events(kProducerLines);
            auto& signal = std::get<0>(item);
            if (std::holds_alternative<WriterTick>(signal)) {
                co_return co_await events.ping(producer);
            }
            const Event& e = std::get<Event>(signal);
            if (e.kind != Event::Kind::Text) co_return events.on_event(e);
            if (log::enabled(kLog.name, log::Level::Debug))
                kLog.debug("Solvane tunnel: producer ack receipt: {}", printable(utf8_prefix(e.data, kReceiptShown)));
            co_return true;
        }
        case 1: {
            auto op = write_reply(std::move(std::get<1>(item)), producer);
            co_return co_await std::move(op);
        }
        default:
            kLog.debug("Solvane tunnel: all writer senders dropped");
            co_return false;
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
    const tunnel::SocketFeeds feeds(ex, "Solvane tunnel producer", std::move(producer_reader), std::move(to_writer),
                                    keepalive, [outbound] { return outbound->post(WriterSignal(WriterTick{})); });
    bool open = true;
    while (open && !kept.empty()) {
        auto written = write_reply(std::move(kept.front()), producer_writer);
        kept.pop_front();
        open = co_await std::move(written);
    }
    std::deque<Outgoing> unwritten;
    while (open) {
        auto next = outbound->receive();
        auto item = co_await std::move(next);
        if (item.index() != 1) {
            open = co_await write_one(std::move(item), producer_writer);
            continue;
        }
        // A reply, and every reply queued behind it: one wake-up of the
        // socket's writer for all of them.
        std::vector<Outgoing> replies;
        replies.push_back(std::move(std::get<1>(item)));
        while (auto more = outbound->try_receive_data()) replies.push_back(std::move(*more));
        open = co_await write_replies(std::move(replies), producer_writer, unwritten);
    }
    kLog.debug("Solvane tunnel: writer task exiting");
    // Replies still to come are refused; the producer closes once its reader
    // has let go of it.
    for (auto& reply : outbound->close()) unwritten.push_back(std::move(reply));
    feeds.stop();
    co_await lost->post(MainSignal::ProducerLost);
    // What this writer took but did not write goes to the next connection.
    for (auto* left : {&kept, &unwritten}) {
        for (auto& reply : *left) {
            co_await relay->deliver(std::move(reply));
        }
    }
}

asio::awaitable<void> solvane_tunnel_task(cc_global::ConnectionMode mode, config::ConfigSource config) {
    SolvaneOptions defaults;
    co_await solvane_tunnel_task(std::move(mode), std::move(config), std::move(defaults));
}

asio::awaitable<void> solvane_tunnel_task(cc_global::ConnectionMode mode, config::ConfigSource config,
                                          SolvaneOptions options) {
    const std::string agent_id = config.load().get_agent_id();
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
    SolvaneHooks hooks(config, agent_id, std::move(*client), std::move(options));
    co_await tunnel::run_connection_loop(std::move(mode), std::move(config), hooks, policy, std::move(io));
}

}  // namespace velmora::parts::solvane
