#pragma once
// The local frame stream between the session manager and one shell server:
// length-prefixed frames over an in-process duplex byte stream.
//
//   u32 length (big-endian) = 1 + body length | u8 kind | body
//   kind 0 Data: the bytes; kind 1 Resize: u16 cols, u16 rows (length 5)
//
// Before any frame the manager writes the two-byte start marker.

#include "terminal/bytes.hpp"

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace edge_terminal::framing {

// One end of a session's local stream. Reading and writing may go on at the
// same time (one read and one write at a time).
using LocalStream = boost::asio::local::stream_protocol::socket;

// A connected pair of local streams: the manager's end and the shell server's.
std::pair<LocalStream, LocalStream> make_local_stream_pair(const boost::asio::any_io_executor& ex);

inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;  // kind byte included
inline constexpr std::array<std::uint8_t, 2> kStartMarker{0x00, 0x01};

enum class LocalFrameKind : std::uint8_t { Data = 0, Resize = 1 };

struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
};

struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};

using TerminalFrame = std::variant<Data, Resize>;

struct TerminalError {
    enum class Kind : std::uint8_t { Io, FrameTooLarge, EmptyFrame, UnknownKind, MalformedResize };
    Kind kind = Kind::Io;
    boost::system::error_code io;  // Io
    std::size_t value = 0;         // the length, the kind byte or the body length

    static TerminalError from_io(boost::system::error_code ec) { return {Kind::Io, ec, 0}; }
    static TerminalError frame_too_large(std::size_t len) { return {Kind::FrameTooLarge, {}, len}; }
    static TerminalError empty_frame() { return {Kind::EmptyFrame, {}, 0}; }
    static TerminalError unknown_kind(std::uint8_t kind) { return {Kind::UnknownKind, {}, kind}; }
    static TerminalError malformed_resize(std::size_t body_len) { return {Kind::MalformedResize, {}, body_len}; }

    // True only for the early end of the stream that an exact read reports.
    bool is_eof() const;
    std::string message() const;
    bool operator==(const TerminalError&) const = default;
};

template <class T>
using TerminalResult = velmora::Result<T, TerminalError>;

// The error of a write that accepted no bytes.
boost::system::error_code write_zero_error();

// Writes one frame whole. A data body longer than kMaxFrameLength - 1 bytes
// is refused with FrameTooLarge (body length + 1) and nothing is written.
boost::asio::awaitable<TerminalResult<void>> write_frame(LocalStream& out, const TerminalFrame& frame);

// Reads one frame. A length above kMaxFrameLength is refused before any body
// byte is read.
boost::asio::awaitable<TerminalResult<TerminalFrame>> read_frame(LocalStream& in);

}  // namespace edge_terminal::framing
