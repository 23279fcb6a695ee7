#include "parts/terminal_tunnel/producer.hpp"

#include "common/inbox.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/terminal_tunnel/pulsar.hpp"
#include "parts/tunnel/feeds.hpp"
#include "parts/tunnel/socket_events.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace velmora::parts::terminal_tunnel {
namespace {

namespace asio = boost::asio;
namespace manager = edge_terminal::manager;
using common::ws::Event;

constexpr log::Target kLog{"velmora::parts::terminal_tunnel"};

// A Close and the end of the stream end the loop without a line.
constexpr tunnel::SocketLines kProducerLines{
    .target = kLog,
    .ping_failed = {log::Level::Warn, "Terminal tunnel: producer keep-alive ping failed: {}"},
    .closed = {},
    .read_error = {log::Level::Warn, "Terminal tunnel: producer error: {}"},
    .ended = {},
};

// What the producer task waits on: its keep-alive tick and the producer
// socket's events (control), and the envelopes to publish (data), moved
// over from the outbound queue one at a time.
struct Tick {};
using Signal = std::variant<Tick, Event>;
using ProducerInbox = common::Inbox<Signal, edge_terminal::Bytes>;

// Moves envelopes from the outbound queue into the task's inbox; ends when
// the queue is closed and empty (dropping `to` then tells the task) or the
// task has left.
asio::awaitable<void> move_envelopes(std::shared_ptr<manager::Outbound> from, ProducerInbox::Sender to) {
    for (;;) {
        auto envelope = co_await from->receive();
        if (!envelope) co_return;
        if (!co_await to.send(std::move(*envelope))) co_return;
    }
}

// Ends the task's helpers and refuses further envelopes, however the task ends.
struct Cleanup {
    std::shared_ptr<manager::Outbound> outbound;
    std::shared_ptr<ProducerInbox> inbox;
    common::TaskHandle mover;
    std::optional<tunnel::SocketFeeds> feeds;
    ~Cleanup() {
        outbound->close();
        inbox->close();
        mover.abort();
        if (feeds) feeds->stop();
    }
};

class Producer {
public:
    explicit Producer(common::ws::Writer writer) : writer_(std::move(writer)) {}

    // Handles one item; false when the task ends.
    asio::awaitable<bool> handle(ProducerInbox::Item item) {
        switch (item.index()) {
            case 0: {
                auto& signal = std::get<0>(item);
                if (std::holds_alternative<Tick>(signal)) {
                    co_return co_await events_.ping(writer_);
                }
                // Receipts of published envelopes are not needed; a Pong is a
                // sign of life.
                co_return events_.on_event(std::get<Event>(signal));
            }
            case 1: {
                auto op = publish(std::move(std::get<1>(item)));
                co_return co_await std::move(op);
            }
            default:
                co_return false;  // the outbound queue is closed and empty
        }
    }

private:
    asio::awaitable<bool> publish(edge_terminal::Bytes envelope) {
        if (first_) {
            kLog.info("Terminal: sent first outbound frame ({} bytes) — agent→browser path live", envelope.size());
            first_ = false;
        }
        auto text = wrap_bytes_for_pulsar(envelope);
        envelope = {};
        auto sent = co_await writer_.send_text(std::move(text));
        if (!sent) kLog.warn("Terminal tunnel: producer send failed: {}", sent.error().message);
        co_return sent.has_value();
    }

    common::ws::Writer writer_;
    tunnel::SocketEvents events_{kProducerLines};
    bool first_ = true;
};

}  // namespace

asio::awaitable<void> terminal_producer_task(common::ws::Reader producer_reader, common::ws::Writer producer_writer,
                                             std::shared_ptr<manager::Outbound> outbound,
                                             std::chrono::steady_clock::duration keepalive) {
    auto ex = co_await asio::this_coro::executor;
    // One envelope waits here at most: the outbound queue is the bound.
    auto inbox = ProducerInbox::make({.max_control = 16, .max_data = 1});
    Cleanup cleanup{outbound, inbox, {}, std::nullopt};
    cleanup.mover =
        common::TaskHandle::spawn(ex, "Terminal tunnel outbound", move_envelopes(outbound, inbox->sender()));
    tunnel::Deliver<Event> to_inbox = [inbox](Event e) { return inbox->post(Signal(std::move(e))); };
    cleanup.feeds.emplace(ex, "Terminal tunnel producer", std::move(producer_reader), std::move(to_inbox), keepalive,
                          [inbox] { return inbox->post(Signal(Tick{})); });
    Producer producer(std::move(producer_writer));
    for (bool open = true; open;) {
        auto item = co_await inbox->receive();
        open = co_await producer.handle(std::move(item));
    }
}

}  // namespace velmora::parts::terminal_tunnel
