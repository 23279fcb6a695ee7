#pragma once
// Why an envelope or an application frame was refused.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace edge_terminal::frame {

inline constexpr std::size_t kMaxSessionIdLen = 32;

struct FrameError {
    enum class Kind : std::uint8_t {
        BufferTooShort,         // need, got
        UnknownEnvelopeKind,    // the byte
        UnknownAppFrameType,    // the byte
        SessionIdTooLong,       // the length
        ReassemblyCapExceeded,  // the cap
    };
    Kind kind;
    std::size_t value = 0;  // need, the byte, the length or the cap
    std::size_t got = 0;    // BufferTooShort only

    static FrameError buffer_too_short(std::size_t need, std::size_t got) { return {Kind::BufferTooShort, need, got}; }
    static FrameError unknown_envelope_kind(std::uint8_t b) { return {Kind::UnknownEnvelopeKind, b, 0}; }
    static FrameError unknown_app_frame_type(std::uint8_t b) { return {Kind::UnknownAppFrameType, b, 0}; }
    static FrameError session_id_too_long(std::size_t len) { return {Kind::SessionIdTooLong, len, 0}; }
    static FrameError reassembly_cap_exceeded(std::size_t cap) { return {Kind::ReassemblyCapExceeded, cap, 0}; }

    std::string message() const;
    bool operator==(const FrameError&) const = default;
};

template <class T>
using FrameResult = velmora::Result<T, FrameError>;

}  // namespace edge_terminal::frame
