/*
 * Carries terminal data and window sizes as length-prefixed frames over a connected pair of local
 * sockets. write_frame() builds a small header and sends it together with the caller's bytes;
 * read_frame() takes the length, the kind and the body in turn, then leaves their interpretation
 * to decode_body(). Failures are returned as TerminalError values, with socket errors wrapped as
 * Io. Neither coroutine handles the start marker, so it has to be written and consumed before the
 * first frame.
 */
#include "terminal/framing/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace edge_terminal::framing {
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Gives the short-write condition an error code of its own, so that it can travel through
// TerminalError::from_io() like a socket error. The message ignores the number because a single
// condition uses this category.
class TerminalCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "edge_terminal"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The frame of `kind` with `body`. A plain function: its variants stay out
// of the coroutine frame, where g++ 12 warns falsely about their moves.
TerminalResult<TerminalFrame> decode_body(std::uint8_t kind, Bytes body) {
    switch (kind) {
        case static_cast<std::uint8_t>(LocalFrameKind::Data):
            return Data{std::move(body)};
        case static_cast<std::uint8_t>(LocalFrameKind::Resize):
            // The size is checked before the fixed offsets are read. A body of 00 50 00 18 gives
            // 80 columns and 24 rows.
            if (body.size() != 4) return velmora::unexpected(TerminalError::malformed_resize(body.size()));
            return Resize{read_be16(&body[0]), read_be16(&body[2])};
        default:
            return velmora::unexpected(TerminalError::unknown_kind(kind));
    }
}

}  // namespace

std::pair<LocalStream, LocalStream> make_local_stream_pair(const asio::any_io_executor& ex) {
    LocalStream a(ex), b(ex);
    asio::local::connect_pair(a, b);
    return {std::move(a), std::move(b)};
}

boost::system::error_code write_zero_error() {
    // An error_code refers to its category by address, and categories compare by address too, so
    // this one object must outlive every code made from it.
    static const TerminalCategory category;
    return {1, category};
}

// An exact read reports eof both when the stream ends between frames and when it ends inside one,
// so this does not tell the two apart.
bool TerminalError::is_eof() const { return kind == Kind::Io && io == asio::error::eof; }

std::string TerminalError::message() const {
    const std::string v = std::to_string(value);
    switch (kind) {
        case Kind::Io:
            return "i/o error: " + io.message();
        case Kind::FrameTooLarge:
            return "frame length " + v + " exceeds maximum " + std::to_string(kMaxFrameLength);
        case Kind::EmptyFrame:
            return "empty frame (no kind tag)";
        case Kind::UnknownKind:
            return "unknown terminal frame kind " + v;
        case Kind::MalformedResize:
            return "malformed resize frame: " + v + " body bytes, want 4";
    }
    return "terminal frame error";
}

asio::awaitable<TerminalResult<void>> write_frame(LocalStream& out, const TerminalFrame& frame) {
    // The header (and a resize body) go out in one gather write with the data.
    std::vector<std::uint8_t> head;
    // Room for the largest header: 4 length bytes, the kind byte and 4 resize bytes.
    head.reserve(9);
    ByteView body;
    std::uint8_t kind = 0;
    if (const auto* data = std::get_if<Data>(&frame)) {
        // The length on the wire counts the kind byte, so a body of 16,777,216 bytes would need
        // length 16,777,217 and is refused before anything is sent.
        if (data->bytes.size() > kMaxFrameLength - 1)
            co_return velmora::unexpected(TerminalError::frame_too_large(data->bytes.size() + 1));
        body = data->bytes;
        kind = static_cast<std::uint8_t>(LocalFrameKind::Data);
    } else {
        kind = static_cast<std::uint8_t>(LocalFrameKind::Resize);
    }
    // Three data bytes give length 4, and a resize gives 5.
    const auto length =
        static_cast<std::uint32_t>(1 + (std::holds_alternative<Resize>(frame) ? std::size_t{4} : body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(length >> shift));
    head.push_back(kind);
    if (const auto* resize = std::get_if<Resize>(&frame)) {
        put_be16(head, resize->cols);
        put_be16(head, resize->rows);
    }
    // These buffers own nothing: head lives in the coroutine, but the data bytes belong to the
    // caller's frame, which must stay alive and unchanged until the write completes.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
    const std::size_t want = head.size() + body.size();
    auto [ec, n] = co_await asio::async_write(out, pieces, kTuple);
    if (ec) co_return velmora::unexpected(TerminalError::from_io(ec));
    // async_write stops without an error when a write accepts nothing.
    if (n != want) co_return velmora::unexpected(TerminalError::from_io(write_zero_error()));
    co_return TerminalResult<void>{};
}

asio::awaitable<TerminalResult<TerminalFrame>> read_frame(LocalStream& in) {
    std::array<std::uint8_t, 4> len_buf{};
    auto [ec, n] = co_await asio::async_read(in, asio::buffer(len_buf), kTuple);
    if (ec) co_return velmora::unexpected(TerminalError::from_io(ec));
    const std::uint32_t length = read_be32(len_buf.data());
    // Checked before the body is allocated, so the peer's length cannot ask for more than the
    // maximum. The refused body stays unread, and another read_frame() on this stream would take
    // its first bytes for a length.
    if (length > kMaxFrameLength) co_return velmora::unexpected(TerminalError::frame_too_large(length));
    // A zero length has no kind byte, and length - 1 below would wrap around.
    if (length == 0) co_return velmora::unexpected(TerminalError::empty_frame());

    std::uint8_t kind = 0;
    auto [ec2, n2] = co_await asio::async_read(in, asio::buffer(&kind, 1), kTuple);
    if (ec2) co_return velmora::unexpected(TerminalError::from_io(ec2));
    Bytes body(length - 1);
    // With length 1 the body is empty and this read completes at once without error.
    auto [ec3, n3] = co_await asio::async_read(in, asio::buffer(body), kTuple);
    if (ec3) co_return velmora::unexpected(TerminalError::from_io(ec3));
    // The whole body has been consumed by now, so after an unknown kind or a malformed resize the
    // stream still stands at the start of the next frame.
    co_return decode_body(kind, std::move(body));
}

}  // namespace edge_terminal::framing
