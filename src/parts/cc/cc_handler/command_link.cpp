#include "parts/cc/cc_handler/command_link.hpp"

#include "common/async.hpp"
#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/websocket.hpp"
#include "parts/agent_stop.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/cc_handler/message_envelope.hpp"
#include "parts/config.hpp"
#include "parts/message_queue.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <utility>

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using common::ws::Event;
using common::ws::WebSocket;

constexpr log::Target kLog{"velmora::parts::cc::cc_handler"};

using SocketSlot = std::shared_ptr<common::AsyncLocked<std::optional<WebSocket>>>;
using LostPings = std::shared_ptr<common::AsyncLocked<std::uint16_t>>;
// Set, with the slot held, each time the slot is filled or emptied: the
// receiver waits for it while the slot is empty, the connector while it holds
// a connection.
using SlotChanges = std::shared_ptr<common::Watch<int>>;

// What one command connection may hold: about 6 MiB at most (see ws::Limits).
// A command is a JSON text, sent Base64-encoded (4/3 larger) inside the
// gateway's JSON envelope; 1 MiB per message leaves room for a command of
// some 700 KiB, far beyond the largest (a deployment manifest runs to
// kilobytes: bundles and images are downloaded over HTTPS, never sent here).
// The gateway pushes at most 50 messages ahead of their acknowledgements
// (receiverQueueSize below): 64 events hold those and the Pongs between them.
// 4 MiB bounds the backlog when messages are large; with typical commands
// (well under 1 KiB) the count is reached first.
constexpr common::ws::Limits kLinkLimits{
    .max_message = 1024 * 1024, .max_pending_events = 64, .max_pending_bytes = 4 * 1024 * 1024};

using ModeGuard = decltype(std::declval<cc_global::ConnectionMode::element_type&>().lock())::value_type;

// The connection mode, locked, once the agent is online. While it is
// autonomous the lock is given back at once and taken again after `pause`,
// so that other tasks run in between; the socket slot is not touched.
asio::awaitable<ModeGuard> lock_when_online(const cc_global::ConnectionMode& mode,
                                            std::chrono::steady_clock::duration pause) {
    for (;;) {
        {
            auto m = co_await mode->lock();
            if (*m != cc_global::kAutonomous) co_return std::move(m);
        }
        co_await common::sleep_for(pause);
    }
}

asio::awaitable<void> ping_watchdog(cc_global::ConnectionMode mode, SocketSlot slot, LostPings lost,
                                    SlotChanges changes, CommandLinkPeriods periods) {
    auto turns = common::forever("command link ping watchdog", [&]() -> asio::awaitable<void> {
        co_await common::sleep_for(periods.ping);
        auto m = co_await mode->lock();
        if (*m == cc_global::kAutonomous) co_return;
        auto socket = co_await slot->lock();
        auto count = co_await lost->lock();
        if (!socket->has_value()) co_return;
        auto op = (*socket)->ping();
        auto sent = co_await std::move(op);
        if (!sent) {
            kLog.info("Could not send a ping: {}", sent.error().message);
            socket->reset();
            changes->set(0);
            co_return;
        }
        *count = static_cast<std::uint16_t>(*count + 1);
        if (*count > kMaxLostPings) {
            // The count stays: the connector clears it with the next connection.
            kLog.info("Maximum pings of {} lost", kMaxLostPings);
            socket->reset();
            changes->set(0);
        }
        // Unlocked in reverse order: counter, slot, mode.
    });
    co_await std::move(turns);
}

// One connection attempt of the connector (`create_web_socket_client`).
asio::awaitable<std::optional<WebSocket>> create_web_socket_client(const config::ConfigSource& config,
                                                                   const CommandLinkPeriods& periods) {
    kLog.info("Reconnecting");
    auto grant = co_await authenticate_to_cloud(config);
    if (!grant) {
        kLog.error("Cannot connect to API to open command and control link.");
        co_return std::nullopt;
    }
    auto& [channel, token] = *grant;
    const std::string base = config.load().queue_consumer_base_url();
    kLog.info("Connecting to command and control channel {} at {}", channel, base);
    const std::vector<message_queue::QueryPair> query = {
        {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", token}};
    std::string url = message_queue::consumer_url(base, channel, subscription_name(), query);
    common::ws::Options options;
    options.connect_timeout = periods.connect_timeout;
    auto connected = co_await WebSocket::connect(std::move(url), kLinkLimits, options);
    if (!connected) {
        // The client's error texts never carry the URL's query (the token).
        kLog.error("Could not create web socket connection: {}", connected.error().message);
        co_return std::nullopt;
    }
    kLog.info("Websocket connection created successfully");
    co_return std::move(*connected);
}

asio::awaitable<void> connector(cc_global::ConnectionMode mode, config::ConfigSource config, SocketSlot slot,
                                LostPings lost, SlotChanges changes, CommandLinkPeriods periods) {
    auto turns = common::forever("command link connector", [&]() -> asio::awaitable<void> {
        bool full = false;
        std::uint64_t seen = 0;
        {
            auto m = co_await lock_when_online(mode, periods.autonomous_recheck);
            auto socket = co_await slot->lock();
            if (!socket->has_value()) {
                auto connected = co_await create_web_socket_client(config, periods);
                if (connected) {
                    *socket = std::move(connected);
                    co_await lost->store(0);
                    changes->set(0);
                }
            }
            full = socket->has_value();
            seen = changes->version();
        }
        // The pause is taken with nothing held: the receiver reads on meanwhile
        // (a connector that held the slot through it let one frame through per
        // pause, and a queue that pushed more than that was dropped as dead).
        co_await common::sleep_for(periods.connector_turn);
        // A turn that finds a connection in the slot does nothing: the next
        // turn waits until the watchdog has emptied the slot.
        if (full) (void)co_await changes->changed(seen);
    });
    co_await std::move(turns);
}

// Steps 5 to 8 of a receiver turn, for one text frame.
asio::awaitable<void> handle_text(std::string text, WebSocket& socket, const Dispatcher& dispatch) {
    auto command = read_command(text);
    if (!command) {
        kLog.info("{}", command.error().message);
        co_return;
    }
    try {
        co_await dispatch(command->command);
    } catch (const std::exception& e) {
        // Whatever the handler did, the command counts as handled.
        kLog.error("Handling a command failed: {}", e.what());
    }
    if (!command->command.acknowledged()) co_return;
    auto op = socket.send_text(command_acknowledgement(command->envelope));
    auto sent = co_await std::move(op);
    if (sent) kLog.info("Sent ACK for message");
    else kLog.error("Failed to send ACK: {}", sent.error().message);
}

// Until the connection in the slot has something to read (a frame, or its
// end), or, while the slot is empty, until the connector has filled it.
// Nothing is taken from the connection and nothing stays held: a quiet link
// costs the receiver no turn.
asio::awaitable<void> wait_for_frame(const cc_global::ConnectionMode& mode, const SocketSlot& slot,
                                     const SlotChanges& changes, const CommandLinkPeriods& periods) {
    std::optional<common::ws::ReadWatch> watch;
    std::uint64_t seen = 0;
    {
        auto m = co_await lock_when_online(mode, periods.autonomous_recheck);
        auto socket = co_await slot->lock();
        seen = changes->version();
        if (socket->has_value()) watch = (*socket)->read_watch();
    }
    if (watch) co_await watch->wait();
    else (void)co_await changes->changed(seen);
}

asio::awaitable<void> receiver(cc_global::ConnectionMode mode, SocketSlot slot, LostPings lost, SlotChanges changes,
                               Dispatcher dispatch, CommandLinkPeriods periods) {
    // A turn starts once there is something to read. A turn that read a frame
    // is followed at once by the next: what the queue has pushed is handled
    // back to back, one command at a time, in order. Only a turn that found
    // nothing pauses before the next.
    bool read_one = false;
    auto turns = common::forever("command link receiver", [&]() -> asio::awaitable<void> {
        co_await wait_for_frame(mode, slot, changes, periods);
        auto m = co_await lock_when_online(mode, periods.autonomous_recheck);
        if (!std::exchange(read_one, false)) co_await common::sleep_for(periods.receiver_pause);
        // A stopping agent takes no further command: the queue gives what it
        // holds to the next consumer.
        if (agent_stop::requested().get()) co_return;
        auto socket = co_await slot->lock();
        if (!socket->has_value()) co_return;
        auto op = (*socket)->next_event(periods.frame_wait);
        auto event = co_await std::move(op);
        // Nothing in time, the end of the stream or a read error leave the
        // connection in the slot: only the watchdog drops it.
        if (!event) co_return;
        switch (event->kind) {
            case Event::Kind::Text:
            case Event::Kind::Binary:
            case Event::Kind::Ping:
            case Event::Kind::Pong:
                // Any frame from the queue shows the connection alive: Pongs
                // that queue up behind commands must not count as lost.
                read_one = true;
                co_await lost->store(0);
                break;
            default:
                break;  // Close and errors: the watchdog's next ping finds out
        }
        if (event->kind == Event::Kind::Text) {
            auto handled = handle_text(std::move(event->data), **socket, dispatch);
            co_await std::move(handled);
        }
        // Binary frames and Pings (already answered) are not commands.
        // Unlocked in reverse order: slot, then mode.
    });
    co_await std::move(turns);
}

}  // namespace

std::string subscription_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name(10, ' ');
    for (auto& c : name) c = kAlphabet[pick(rng)];
    return name;
}

asio::awaitable<void> start_vorn_worker_loop(cc_global::ConnectionMode mode, config::ConfigSource config,
                                             Dispatcher dispatch, CommandLinkPeriods periods) {
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<common::AsyncLocked<std::optional<WebSocket>>>(std::nullopt);
    auto lost = std::make_shared<common::AsyncLocked<std::uint16_t>>(std::uint16_t{0});
    auto changes = std::make_shared<common::Watch<int>>(0);
    common::spawn(ex, "command link ping watchdog", ping_watchdog(mode, slot, lost, changes, periods));
    common::spawn(ex, "command link connector", connector(mode, std::move(config), slot, lost, changes, periods));
    common::spawn(ex, "command link receiver", receiver(mode, slot, lost, changes, std::move(dispatch), periods));
}

}  // namespace velmora::parts::cc::cc_handler
