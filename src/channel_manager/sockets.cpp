#include "channel_manager/sockets.hpp"

#include "common/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

#include <boost/asio/this_coro.hpp>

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
        auto next = reader.next_event();
        const Event event = co_await std::move(next);
        const bool frame = event.kind != Event::Kind::Error && event.kind != Event::Kind::End;
        if (frame) {
            auto held = weak.lock();
            if (!held) co_return;
            auto socket = co_await held->lock();
            socket->pings_in_flight = 0;
            switch (event.kind) {
                case Event::Kind::Text: {
                    const std::string& id = socket->program_id;
                    auto saved = parts::cc::program_logs::change_log_positions(
                        id, [](parts::cc::program_logs::LogPositions& r) { r.refresh_tailing = false; });
                    if (!saved) kLog.debug("Error saving log positions for program {}: {}", id, saved.error().message);
                    break;
                }
                case Event::Kind::Pong: break;
                default: kLog.debug("Unsupported message type received on channel {}.", channel_name); break;
            }
        }
        // Read errors are dropped without a word; after a Close, an error or
        // the end of the stream nothing more arrives. The channel stays in
        // the map until a ping cannot be written.
        if (event.kind == Event::Kind::Close || !frame) co_return;
    }
}

}  // namespace

asio::awaitable<SocketHandle> open_socket(asio::any_io_executor ex, common::ws::WebSocket connection,
                                          std::string program_id, std::string channel_name) {
    auto [reader, writer] = std::move(connection).split();
    auto handle = std::make_shared<common::AsyncLocked<Socket>>(Socket{std::move(writer), std::move(program_id), 0, {}});
    std::weak_ptr<common::AsyncLocked<Socket>> weak = handle;
    auto task = common::TaskHandle::spawn(ex, "program channel reader", pump(std::move(reader), std::move(weak), std::move(channel_name)));
    {
        auto socket = co_await handle->lock();
        socket->pump = PumpStop(std::move(task));
    }
    co_return handle;
}

}  // namespace velmora::channel_manager::sockets
