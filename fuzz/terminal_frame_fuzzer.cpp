// Envelopes, application frames and the reassembler on arbitrary bytes.

#include "fuzz_check.hpp"
#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/frame/reassembler.hpp"

#include <cstddef>
#include <cstdint>

using namespace edge_terminal;
using namespace edge_terminal::frame;

namespace {

void check_envelope(ByteView in) {
    const auto env = decode_envelope(in);
    if (!env) {
        // A refusal is right only for a short header or a second byte outside 1 to 3. The length
        // is tested first, so in[1] is not read from an input too short to have it.
        FUZZ_CHECK(in.size() < kEnvelopeHeaderLen || in[1] < 1 || in[1] > 3);
        return;
    }
    FUZZ_CHECK(env->body.size() == in.size() - kEnvelopeHeaderLen);
    // Re-encoding gives the input back, but for the version byte.
    Bytes again = encode_envelope(env->kind, env->tunnel_id, env->counter, env->body);
    again[0] = in[0];
    FUZZ_CHECK(again == Bytes(in.begin(), in.end()));
}

void check_app_frame(ByteView in) {
    const auto f = AppFrame::decode(in);
    if (!f) return;
    const auto bytes = f->encode();
    FUZZ_CHECK(bytes.has_value());
    // Only bit 0 of the flags survives.
    Bytes want(in.begin(), in.end());
    want[1] &= 1;
    FUZZ_CHECK(*bytes == want);
}

// The input as a sequence of frames, each preceded by its length byte.
void check_reassembler(ByteView in) {
    constexpr std::size_t kCap = 64;
    constexpr std::size_t kTotal = 200;
    Reassembler r(kCap, kTotal);
    std::size_t pushed = 0, returned = 0;
    while (!in.empty()) {
        // The length is cut to what is left: FF followed by two bytes gives a frame of 2. The
        // length byte itself is always consumed, so the loop ends even on zeros.
        const std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
        const auto f = AppFrame::decode(in.subspan(1, len));
        in = in.subspan(1 + len);
        if (!f) continue;
        // The bytes still left decide when partial messages are dropped; 0 counts too, so a
        // decodable last frame always follows a reset.
        if (in.size() % 7 == 0) r.reset();
        const bool whole_in = !f->more;
        const std::size_t size = f->payload.size();
        // Counted before the push, so refused frames are included and the total stays an upper
        // bound for what is returned.
        pushed += size;
        const auto out = r.push(*f);
        FUZZ_CHECK(r.pending() <= kMaxPendingFrames && r.reserved() <= kTotal);
        if (!out) {
            FUZZ_CHECK(out.error().kind == FrameError::Kind::ReassemblyCapExceeded && out.error().value == kCap);
            continue;
        }
        if (!out->has_value()) {
            // Only a frame with more to follow may be held back without a result.
            FUZZ_CHECK(!whole_in);
            continue;
        }
        const AppFrame& done = **out;
        FUZZ_CHECK(whole_in && !done.more && done.kind == f->kind && done.session_id == f->session_id);
        // Joined payloads keep to the cap of 64, but a frame that is a whole message by itself may
        // exceed it. A lone 100-byte payload passes; 40 + 40 bytes joined into 80 would fail.
        FUZZ_CHECK(done.payload.size() <= kCap || done.payload == f->payload);
        returned += done.payload.size();
        FUZZ_CHECK(returned <= pushed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    check_envelope(in);
    check_app_frame(in);
    check_reassembler(in);
    return 0;
}
