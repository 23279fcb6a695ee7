#pragma once
// The binary envelope that every terminal message travels in:
//   version (1) | kind (1) | tunnel id (16) | counter (4, big-endian) | body
// The body is a Noise handshake message, one Noise transport message, or
// nothing that is read (Close).

#include "terminal/bytes.hpp"
#include "terminal/frame/frame_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace edge_terminal::frame {

inline constexpr std::size_t kEnvelopeHeaderLen = 22;
inline constexpr std::uint8_t kEnvelopeVersion = 2;

// The values are the wire bytes.
enum class EnvelopeKind : std::uint8_t { Handshake = 1, Transport = 2, Close = 3 };

using TunnelId = std::array<std::uint8_t, 16>;

// A decoded envelope. `body` points into the decoded buffer: it is valid only
// as long as that buffer is.
struct Envelope {
    std::uint8_t version;  // as read; not checked
    EnvelopeKind kind;
    TunnelId tunnel_id;
    std::uint32_t counter;
    ByteView body;
};

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t counter, ByteView body);

// Refuses fewer than 22 bytes (BufferTooShort) and a kind byte outside 1..3
// (UnknownEnvelopeKind), in that order. Copies nothing.
FrameResult<Envelope> decode_envelope(ByteView bytes);
// The body would point into a buffer gone at the end of the call's statement.
FrameResult<Envelope> decode_envelope(Bytes&& bytes) = delete;

}  // namespace edge_terminal::frame
