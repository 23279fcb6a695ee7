/*
 * Renders a FrameError as text; the meaning of its value field depends on the kind, so each case
 * words the number differently.
 */
#include "terminal/frame/frame_error.hpp"

namespace edge_terminal::frame {

std::string FrameError::message() const {
    const std::string v = std::to_string(value);
    switch (kind) {
        case Kind::BufferTooShort:
            return "buffer too short: need " + v + " bytes, got " + std::to_string(got);
        case Kind::UnknownEnvelopeKind:
            return "unknown envelope kind " + v;
        case Kind::UnknownAppFrameType:
            return "unknown app-frame type " + v;
        case Kind::SessionIdTooLong:
            return "session id too long: " + v + " > " + std::to_string(kMaxSessionIdLen);
        case Kind::ReassemblyCapExceeded:
            return "reassembled frame exceeded cap of " + v + " bytes";
    }
    // Every listed kind returns above, so this is reached only when kind holds some other value.
    return "frame error";
}

}  // namespace edge_terminal::frame
