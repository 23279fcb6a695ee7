#pragma once
// One connected program channel and the shared map of them all.
//
// Each socket has a pump: a task of its own that keeps one read pending on
// the connection at all times and applies what arrives under the socket's
// lock. The pump holds the socket only weakly: when the last holder of the
// socket lets go (the channel was removed or replaced, and no sender holds
// it), the pump is stopped and the TCP connection is closed, without a Close
// frame.

#include "common/async.hpp"
#include "common/task.hpp"
#include "common/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::channel_manager::sockets {

// What one program channel may hold of what it reads: about 96 KiB at most.
// The queue answers each log frame with a receipt of some hundred bytes; the
// pump takes them as they come, and while a sender holds the socket for a
// batch (hundreds of frames) they wait here, then in the TCP buffers.
inline constexpr common::ws::Limits kChannelLimits{
    .max_message = 16 * 1024, .max_pending_events = 256, .max_pending_bytes = 64 * 1024};

// Stops the pump when the socket goes.
class PumpStop {
public:
    PumpStop() = default;
    explicit PumpStop(common::TaskHandle pump) : pump_(std::move(pump)) {}
    PumpStop(PumpStop&& o) noexcept : pump_(std::exchange(o.pump_, {})) {}
    PumpStop& operator=(PumpStop&& o) noexcept {
        if (this != &o) {
            pump_.abort();
            pump_ = std::exchange(o.pump_, {});
        }
        return *this;
    }
    PumpStop(const PumpStop&) = delete;
    PumpStop& operator=(const PumpStop&) = delete;
    ~PumpStop() { pump_.abort(); }

private:
    common::TaskHandle pump_;
};

struct Socket {
    common::ws::Writer stream;  // the sending half; the pump has the other
    std::string program_id;
    // Pings sent since the last frame of any kind arrived.
    std::uint16_t pings_in_flight = 0;
    PumpStop pump;
};

using SocketHandle = std::shared_ptr<common::AsyncLocked<Socket>>;
// Channel name to socket.
using ChannelMap = std::unordered_map<std::string, SocketHandle>;
using SharedChannels = std::shared_ptr<common::AsyncLocked<ChannelMap>>;

inline SharedChannels make_shared_channels() { return std::make_shared<common::AsyncLocked<ChannelMap>>(ChannelMap{}); }

// Wraps an open connection as the socket of `channel_name` and starts its
// pump on `ex`.
boost::asio::awaitable<SocketHandle> open_socket(boost::asio::any_io_executor ex, common::ws::WebSocket connection,
                                                 std::string program_id, std::string channel_name);

}  // namespace velmora::channel_manager::sockets
