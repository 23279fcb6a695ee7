/*
 * Converts application frames to and from their byte form. The payload has no length field: it is
 * whatever follows the session id, so decode() must be given exactly one frame. Each size is
 * checked before the bytes it covers are touched, and a refusal comes back as a FrameError value.
 */
#include "terminal/frame/app_frame.hpp"

namespace edge_terminal::frame {

FrameResult<Bytes> AppFrame::encode() const {
    if (session_id.size() > kMaxSessionIdLen) {
        return velmora::unexpected(FrameError::session_id_too_long(session_id.size()));
    }
    Bytes out;
    out.reserve(kAppFrameHeaderLen + session_id.size() + payload.size());
    out.push_back(static_cast<std::uint8_t>(kind));
    out.push_back(more ? 1 : 0);
    // The check at the top keeps this length at 32 or less, so the cast to one byte loses nothing.
    out.push_back(static_cast<std::uint8_t>(session_id.size()));
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FrameResult<AppFrame> AppFrame::decode(ByteView bytes) {
    if (bytes.size() < kAppFrameHeaderLen) {
        return velmora::unexpected(FrameError::buffer_too_short(kAppFrameHeaderLen, bytes.size()));
    }
    const std::uint8_t kind = bytes[0];
    if (kind < 1 || kind > 6) return velmora::unexpected(FrameError::unknown_app_frame_type(kind));
    const std::size_t sid_len = bytes[2];
    if (sid_len > kMaxSessionIdLen) return velmora::unexpected(FrameError::session_id_too_long(sid_len));
    if (bytes.size() < kAppFrameHeaderLen + sid_len) {
        return velmora::unexpected(FrameError::buffer_too_short(kAppFrameHeaderLen + sid_len, bytes.size()));
    }
    const ByteView sid = bytes.subspan(kAppFrameHeaderLen, sid_len);
    // With a 5-byte session id the payload starts at byte 8; a buffer of exactly 8 bytes gives an
    // empty payload.
    const ByteView payload = bytes.subspan(kAppFrameHeaderLen + sid_len);
    return AppFrame{static_cast<AppFrameKind>(kind), (bytes[1] & 1) != 0, Bytes(sid.begin(), sid.end()),
                    Bytes(payload.begin(), payload.end())};
}

}  // namespace edge_terminal::frame
