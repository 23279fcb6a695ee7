#pragma once
// The application frame: the plaintext of one Transport envelope.
//   kind (1) | flags (1, bit 0 = more) | session-id length (1, <= 32) | session id | payload

#include "terminal/bytes.hpp"
#include "terminal/frame/frame_error.hpp"

#include <cstdint>

namespace edge_terminal::frame {

inline constexpr std::size_t kAppFrameHeaderLen = 3;

// The values are the wire bytes.
enum class AppFrameKind : std::uint8_t { Data = 1, Open = 2, Resize = 3, Close = 4, Ping = 5, OpenAck = 6 };

struct AppFrame {
    AppFrameKind kind = AppFrameKind::Data;
    bool more = false;  // more fragments follow
    Bytes session_id;
    Bytes payload;

    // SessionIdTooLong when the session id has more than 32 bytes.
    FrameResult<Bytes> encode() const;
    // Checks, in order: at least 3 bytes, a known kind, a session-id length
    // of at most 32, and room for the session id. Flag bits other than bit 0
    // are ignored. Copies the session id and the payload out of `bytes`.
    static FrameResult<AppFrame> decode(ByteView bytes);

    bool operator==(const AppFrame&) const = default;
};

}  // namespace edge_terminal::frame
