/*
 * Decodes the fixed big-endian fields of Open and Resize payloads and sends application frames
 * back through the tunnel. A frame is encoded, sealed, wrapped and queued in that order, and the
 * first step that fails decides the TunnelError. send_open_ack builds its frame and takes the same
 * path.
 */
#include "terminal/manager/wire.hpp"

#include "terminal/noise/cipher_state.hpp"
#include "terminal/noise/crypto.hpp"

#include <utility>

namespace edge_terminal::manager {
namespace asio = boost::asio;

namespace {

// Bytes 0x00 0x50 give 80. The caller must have checked that `at + 1` is inside the payload.
std::uint16_t be16(ByteView p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }

}  // namespace

// For example 00 78 00 28 00 03 and three more bytes give 120x40 and a 3-byte token; with only two
// more bytes the size is kept and the token stays empty.
OpenRequest parse_open_payload(ByteView payload) {
    OpenRequest r;
    if (payload.size() < 6) return r;
    r.size = framing::Resize{be16(payload, 0), be16(payload, 2)};
    const std::size_t n = be16(payload, 4);
    if (payload.size() >= 6 + n)
        r.token.assign(payload.begin() + 6, payload.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    return r;
}

std::optional<framing::Resize> parse_resize_payload(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    return framing::Resize{be16(payload, 0), be16(payload, 2)};
}

// The tag counts against the 65535-byte limit as well, since sealing appends it.
bool fits_one_message(const frame::AppFrame& frame) {
    return frame::kAppFrameHeaderLen + frame.session_id.size() + frame.payload.size() <=
           noise::kMaxMessageLen - noise::kTagLen;
}

// The references must stay valid until the awaitable finishes. Envelopes have to be queued in the
// order they were sealed, because the Noise nonce is implicit in a message's position.
asio::awaitable<SendResult> seal_and_send(noise::NoiseSession& noise, const frame::TunnelId& tunnel_id,
                                          const frame::AppFrame& frame, std::uint32_t counter, Outbound& outbound) {
    auto plain = frame.encode();
    if (!plain) co_return velmora::unexpected(TunnelError::of(plain.error()));
    auto sealed = noise.seal(*plain);
    if (!sealed) co_return velmora::unexpected(TunnelError::of(std::move(sealed).error()));
    Bytes envelope = frame::encode_envelope(frame::EnvelopeKind::Transport, tunnel_id, counter, *sealed);
    auto queued = outbound.send(std::move(envelope));
    if (!co_await std::move(queued)) co_return velmora::unexpected(TunnelError::outbound_closed());
    co_return SendResult{};
}

asio::awaitable<SendResult> send_open_ack(noise::NoiseSession& noise, const frame::TunnelId& tunnel_id,
                                          const Bytes& session_id, OpenAckStatus status, std::uint32_t counter,
                                          Outbound& outbound) {
    frame::AppFrame ack;
    ack.kind = frame::AppFrameKind::OpenAck;
    ack.session_id = session_id;
    ack.payload = Bytes{static_cast<std::uint8_t>(status)};
    auto sent = seal_and_send(noise, tunnel_id, ack, counter, outbound);
    // Awaited here rather than handed to the caller: `ack` lives in this coroutine's frame and is
    // only referred to by seal_and_send.
    co_return co_await std::move(sent);
}

}  // namespace edge_terminal::manager
