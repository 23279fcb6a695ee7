/*
 * Writes and reads the fixed 22-byte envelope header around a body that is left uninterpreted.
 * Encoding copies the body into a new buffer, while decoding returns a view of the input, so the
 * two differ in who owns the bytes.
 */
#include "terminal/frame/envelope.hpp"

#include <algorithm>

namespace edge_terminal::frame {

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t counter, ByteView body) {
    Bytes out;
    out.reserve(kEnvelopeHeaderLen + body.size());
    out.push_back(kEnvelopeVersion);
    out.push_back(static_cast<std::uint8_t>(kind));
    out.insert(out.end(), tunnel_id.begin(), tunnel_id.end());
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

FrameResult<Envelope> decode_envelope(ByteView bytes) {
    if (bytes.size() < kEnvelopeHeaderLen) {
        return velmora::unexpected(FrameError::buffer_too_short(kEnvelopeHeaderLen, bytes.size()));
    }
    const std::uint8_t kind = bytes[1];
    if (kind < 1 || kind > 3) return velmora::unexpected(FrameError::unknown_envelope_kind(kind));
    Envelope e{};
    e.version = bytes[0];
    e.kind = static_cast<EnvelopeKind>(kind);
    std::copy_n(bytes.begin() + 2, e.tunnel_id.size(), e.tunnel_id.begin());
    // Each byte is widened to 32 unsigned bits first, since shifting a promoted int by 24 could
    // reach its sign bit.
    e.counter = std::uint32_t{bytes[18]} << 24 | std::uint32_t{bytes[19]} << 16 | std::uint32_t{bytes[20]} << 8 |
                std::uint32_t{bytes[21]};
    e.body = bytes.subspan(kEnvelopeHeaderLen);
    return e;
}

}  // namespace edge_terminal::frame
