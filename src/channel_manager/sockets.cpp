#include "channel_manager/sockets.hpp"

#include "common/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace velmora::channel_manager::sockets {
namespace {

namespace asio = boost::asio;
using common::ws::Event;

constexpr log::Target kLog{"velmora::channel_manager::manager"};

// What the queue sends back on a channel. Any frame shows that the channel
// is alive; a receipt (a text frame) also shows that log lines arrive, so
// that log streaming may move the program's position again.
asio::awaitable<void> pump(common::ws::Reader reader, std::weak_ptr<common::AsyncLocked<Socket>> weak,
                           std::string channel_name) {
    for (;;) {
        // A batch's receipts come in bursts: all that are queued are taken
        // under one lock of the socket, and the position's flag is cleared
        // once for them.
        const std::vector<Event> events = co_await reader.next_events();
        bool receipt = false, last = false;
        std::size_t frames = 0;
        for (const auto& event : events) {
            last =
                event.kind == Event::Kind::Close || event.kind == Event::Kind::Error || event.kind == Event::Kind::End;
            if (event.kind != Event::Kind::Error && event.kind != Event::Kind::End) ++frames;
            if (event.kind == Event::Kind::Text) receipt = true;
            if (last) break;
        }
        if (frames > 0) {
            auto held = weak.lock();
            if (!held) co_return;
            auto socket = co_await held->lock();
            socket->pings_in_flight = 0;
            for (std::size_t i = 0; i < frames; ++i) {
                const auto kind = events[i].kind;
                if (kind != Event::Kind::Text && kind != Event::Kind::Pong)
                    kLog.debug("Unsupported message type received on channel {}.", channel_name);
            }
            if (receipt) {
                const std::string& id = socket->program_id;
                auto saved = parts::cc::program_logs::change_log_positions(
                    id, [](parts::cc::program_logs::LogPositions& r) { r.refresh_tailing = false; });
                if (!saved) kLog.debug("Error saving log positions for program {}: {}", id, saved.error().message);
            }
        }
        // Read errors are dropped without a word; after a Close, an error or
        // the end of the stream nothing more arrives. The channel stays in
        // the map until a ping cannot be written.
        if (last) co_return;
    }
}

}  // namespace

asio::awaitable<SocketHandle> open_socket(asio::any_io_executor ex, common::ws::WebSocket connection,
                                          std::string program_id, std::string channel_name) {
    auto [reader, writer] = std::move(connection).split();
    auto handle =
        std::make_shared<common::AsyncLocked<Socket>>(Socket{std::move(writer), std::move(program_id), 0, {}});
    std::weak_ptr<common::AsyncLocked<Socket>> weak = handle;
    auto task = common::TaskHandle::spawn(ex, "program channel reader",
                                          pump(std::move(reader), std::move(weak), std::move(channel_name)));
    {
        auto socket = co_await handle->lock();
        socket->pump = PumpStop(std::move(task));
    }
    co_return handle;
}

}  // namespace velmora::channel_manager::sockets
