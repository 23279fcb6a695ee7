#pragma once
// What the session manager reads from and writes into a tunnel's application
// frames: the Open and Resize payloads, the OpenAck status, and the sending
// of one frame (encoded, sealed, wrapped in a Transport envelope).

#include "terminal/bytes.hpp"
#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/framing/framing.hpp"
#include "terminal/manager/manager.hpp"
#include "terminal/noise/session.hpp"

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace edge_terminal::manager {

// The one byte of an OpenAck frame.
enum class OpenAckStatus : std::uint8_t {
    Ok = 0,  // opened, or open already
    TokenRejected = 1,
    TunnelSessionLimit = 2,
    TotalSessionLimit = 3,
    IdentityMismatch = 4,
};

// An Open payload: cols (u16), rows (u16), token length n (u16), token
// (big-endian). Shorter than 6 bytes: 80x24 and no token; shorter than
// 6 + n: the size and no token. Bytes after the token are ignored.
struct OpenRequest {
    framing::Resize size{80, 24};
    Bytes token;
};
OpenRequest parse_open_payload(ByteView payload);

// A Resize payload: cols (u16), rows (u16); none when shorter than 4 bytes.
std::optional<framing::Resize> parse_resize_payload(ByteView payload);

// Whether `frame`, sent whole, fits in one Noise transport message.
bool fits_one_message(const frame::AppFrame& frame);

using SendResult = velmora::Result<void, TunnelError>;

// Encodes `frame`, seals it with the tunnel's session and queues it as a
// Transport envelope with the tunnel's id and counter, waiting for room.
boost::asio::awaitable<SendResult> seal_and_send(noise::NoiseSession& noise, const frame::TunnelId& tunnel_id,
                                                 const frame::AppFrame& frame, std::uint32_t counter,
                                                 Outbound& outbound);

// An OpenAck frame for `session_id` with `status`, through seal_and_send.
boost::asio::awaitable<SendResult> send_open_ack(noise::NoiseSession& noise, const frame::TunnelId& tunnel_id,
                                                 const Bytes& session_id, OpenAckStatus status, std::uint32_t counter,
                                                 Outbound& outbound);

}  // namespace edge_terminal::manager
