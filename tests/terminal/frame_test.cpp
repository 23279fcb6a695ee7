/*
 * Tests the three steps a terminal frame goes through. The envelope wraps opaque bytes with a
 * version, kind, tunnel id and counter; the app frame carries a kind, a "more" flag, a session id
 * and a payload; the reassembler joins app frames whose "more" flag is set until one arrives
 * without it. The first two are checked against literal bytes as well as by round trip, so that an
 * encoder and decoder sharing a mistake would still fail. The reassembler tests follow its
 * accounting, pending() for frames in progress and reserved() for buffer bytes, because those two
 * bound what a peer can make it hold.
 */
#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/frame/reassembler.hpp"

#include "terminal/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace edge_terminal::frame {
namespace {

using test::bytes_of;

// Gives each byte its own value, A0, A1, A2 and so on for 0xA0, so a shifted or reordered id
// cannot compare equal.
TunnelId tunnel(std::uint8_t first) {
    TunnelId t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(first + i);
    return t;
}

TEST(Envelope, EncodesTheWireLayout) {
    const Bytes out = encode_envelope(EnvelopeKind::Close, tunnel(0xA0), 0x01020304, {});
    // Version 2 and kind 3 (Close) come first, then the id and the counter with its highest byte
    // first. The header takes 1 + 1 + 16 + 4 = 22 bytes.
    Bytes want = {2, 3};
    for (std::uint8_t b : tunnel(0xA0)) want.push_back(b);
    want.insert(want.end(), {1, 2, 3, 4});
    EXPECT_EQ(out, want);

    const Bytes body = bytes_of("noise bytes");
    // A counter close to the 32-bit limit shows that its high bits survive the round trip.
    const Bytes env = encode_envelope(EnvelopeKind::Transport, tunnel(7), 0xFFFFFFFE, body);
    ASSERT_EQ(env.size(), 22 + body.size());
    const auto d = decode_envelope(env);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, 2);
    EXPECT_EQ(d->kind, EnvelopeKind::Transport);
    EXPECT_EQ(d->tunnel_id, tunnel(7));
    EXPECT_EQ(d->counter, 0xFFFFFFFEu);
    EXPECT_EQ(Bytes(d->body.begin(), d->body.end()), body);
    // Equal addresses prove that the body points into env, so env must outlive the decoded
    // envelope.
    EXPECT_EQ(d->body.data(), env.data() + 22) << "the body is a view, not a copy";
}

TEST(Envelope, DecodeAcceptsAnyVersionAndAnEmptyBody) {
    for (int version : {0, 1, 7, 255}) {
        Bytes env = encode_envelope(EnvelopeKind::Handshake, tunnel(1), 9, {});
        // The encoder writes version 2 itself, so other versions have to be patched into byte 0.
        // Decoding reports the version and does not refuse it.
        env[0] = static_cast<std::uint8_t>(version);
        const auto d = decode_envelope(env);
        ASSERT_TRUE(d) << version;
        EXPECT_EQ(d->version, version);
        EXPECT_TRUE(d->body.empty());
    }
}

TEST(Envelope, DecodeRefusals) {
    struct Row {
        Bytes input;
        FrameError error;
        std::string text;
    };
    // Starting from a valid envelope and changing only byte 1 leaves the kind as the one possible
    // reason for refusal.
    Bytes kind0 = encode_envelope(EnvelopeKind::Close, tunnel(0), 0, {});
    kind0[1] = 0;
    Bytes kind4 = kind0;
    kind4[1] = 4;
    // Thirty bytes are enough for the 22-byte header, so this input gets past the length check and
    // fails on its kind.
    const Bytes kind255(30, 0xFF);
    const Row rows[] = {
        {Bytes(21, 2), FrameError::buffer_too_short(22, 21), "buffer too short: need 22 bytes, got 21"},
        {{}, FrameError::buffer_too_short(22, 0), "buffer too short: need 22 bytes, got 0"},
        {kind0, FrameError::unknown_envelope_kind(0), "unknown envelope kind 0"},
        {kind4, FrameError::unknown_envelope_kind(4), "unknown envelope kind 4"},
        {kind255, FrameError::unknown_envelope_kind(0xFF), "unknown envelope kind 255"},
    };
    for (const auto& r : rows) {
        const auto d = decode_envelope(r.input);
        ASSERT_FALSE(d) << r.text;
        EXPECT_EQ(d.error(), r.error);
        EXPECT_EQ(d.error().message(), r.text);
    }
}

TEST(AppFrame, DecodesTheWireLayout) {
    struct Row {
        Bytes input;
        AppFrame want;
    };
    // The layout is kind, flags, id length, id, then the payload up to the end. Flags 0xFE have
    // every bit but bit 0 and leave "more" false; 0x03 sets it and the extra bit is ignored.
    const Row rows[] = {
        {{1, 0, 0}, {AppFrameKind::Data, false, {}, {}}},
        {{6, 0xFE, 1, 's', 0}, {AppFrameKind::OpenAck, false, {'s'}, {0}}},  // only bit 0 is a flag
        {{3, 0x03, 2, 'a', 'b', 0, 80, 0, 24}, {AppFrameKind::Resize, true, {'a', 'b'}, {0, 80, 0, 24}}},
    };
    for (const auto& r : rows) {
        const auto f = AppFrame::decode(r.input);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(*f, r.want);
    }

    // 32 is the longest id accepted. With the three header bytes it uses up all 35 bytes, which
    // leaves an empty payload.
    Bytes sid32(32, 'k');
    Bytes full = {2, 0, 32};
    full.insert(full.end(), sid32.begin(), sid32.end());
    const auto f = AppFrame::decode(full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->session_id, sid32);
    EXPECT_TRUE(f->payload.empty());
}

TEST(AppFrame, DecodeRefusalsInCheckOrder) {
    struct Row {
        Bytes input;
        FrameError error;
        std::string text;
    };
    Bytes sid32_short = {1, 0, 32};
    // Three header bytes and 31 of the 32 id bytes: one short of the 35 needed.
    sid32_short.resize(34, 'x');
    // Several rows break two rules at once to pin which is reported: header length, then kind,
    // then the id limit, then the id's bytes. The 33-byte id has only one byte present, yet the
    // limit is named and not the shortage.
    const Row rows[] = {
        {{}, FrameError::buffer_too_short(3, 0), "buffer too short: need 3 bytes, got 0"},
        {{1, 0}, FrameError::buffer_too_short(3, 2), "buffer too short: need 3 bytes, got 2"},
        {{0, 0, 0}, FrameError::unknown_app_frame_type(0), "unknown app-frame type 0"},
        {{7, 0, 200}, FrameError::unknown_app_frame_type(7), "unknown app-frame type 7"},  // kind before length
        {{1, 0, 33, 'x'}, FrameError::session_id_too_long(33), "session id too long: 33 > 32"},
        {sid32_short, FrameError::buffer_too_short(35, 34), "buffer too short: need 35 bytes, got 34"},
        {{5, 1, 4, 'a', 'b'}, FrameError::buffer_too_short(7, 5), "buffer too short: need 7 bytes, got 5"},
    };
    for (const auto& r : rows) {
        const auto f = AppFrame::decode(r.input);
        ASSERT_FALSE(f) << r.text;
        EXPECT_EQ(f.error(), r.error);
        EXPECT_EQ(f.error().message(), r.text);
    }
}

TEST(AppFrame, EncodeRoundTripsEveryKindAndRefusesLongSessionIds) {
    // Kinds 1 to 6 are the whole accepted range, as the refusals of 0 and 7 above show. Even kinds
    // set "more", so both flag values are covered.
    for (std::uint8_t k = 1; k <= 6; ++k) {
        const AppFrame f{static_cast<AppFrameKind>(k), k % 2 == 0, bytes_of("session-" + std::to_string(k)),
                         bytes_of("payload")};
        const auto bytes = f.encode();
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[0], k);
        EXPECT_EQ((*bytes)[1], k % 2 == 0 ? 1 : 0);
        EXPECT_EQ(bytes->size(), 3 + f.session_id.size() + f.payload.size());
        const auto back = AppFrame::decode(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, f);
    }
    // The encoder applies the same 32-byte limit as the decoder and reports the same error.
    const AppFrame too_long{AppFrameKind::Data, false, Bytes(33, 's'), {}};
    const auto r = too_long.encode();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FrameError::session_id_too_long(33));
}

// Makes one piece of a frame; "more" true means further pieces follow. Different fill bytes let a
// test tell which piece a byte of the joined payload came from.
AppFrame fragment(std::string_view sid, AppFrameKind kind, std::size_t size, bool more, std::uint8_t fill = 'p') {
    return AppFrame{kind, more, bytes_of(sid), Bytes(size, fill)};
}

constexpr std::size_t kMiB = 1'048'576;

TEST(Reassembler, GathersUpToTheCapExactly) {
    Reassembler r(kMiB);
    auto first = r.push(fragment("s", AppFrameKind::Data, 600'000, true, 'a'));
    ASSERT_TRUE(first);
    // A push has two layers of result: the outer one says whether the fragment was accepted, the
    // inner one holds a frame only once it is complete.
    EXPECT_FALSE(first->has_value());
    // 600,000 + 448,576 is exactly 1,048,576, so reaching the cap is allowed.
    auto whole = r.push(fragment("s", AppFrameKind::Data, 448'576, false, 'b'));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->has_value());
    const AppFrame& f = **whole;
    EXPECT_EQ(f.payload.size(), kMiB);
    EXPECT_EQ(f.payload.capacity(), kMiB) << "growth stops at the cap";
    // These two bytes sit on either side of the seam and show that the pieces were joined in order
    // without a gap.
    EXPECT_EQ(f.payload[599'999], 'a');
    EXPECT_EQ(f.payload[600'000], 'b');
    EXPECT_FALSE(f.more);
    EXPECT_EQ(f.session_id, bytes_of("s"));
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.reserved(), 0u);
}

TEST(Reassembler, OneByteOverTheCapDropsTheGatheredDataOnly) {
    Reassembler r(kMiB);
    ASSERT_TRUE(r.push(fragment("other", AppFrameKind::Data, 10, true)));
    ASSERT_TRUE(r.push(fragment("s", AppFrameKind::Data, 600'000, true)));
    // One byte more than the previous test's total: 600,000 + 448,577 = 1,048,577.
    const auto over = r.push(fragment("s", AppFrameKind::Data, 448'577, false));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), FrameError::reassembly_cap_exceeded(kMiB));
    EXPECT_EQ(over.error().message(), "reassembled frame exceeded cap of 1048576 bytes");
    EXPECT_EQ(r.pending(), 1u) << "the other session's entry stays";

    // The next fragment for the key starts afresh.
    const auto fresh = r.push(fragment("s", AppFrameKind::Data, 5, false));
    // Five bytes and not 600,005: nothing of the refused frame was kept under this key.
    ASSERT_TRUE(fresh && fresh->has_value());
    EXPECT_EQ((*fresh)->payload.size(), 5u);

    // A first fragment that is alone larger than the cap is refused too.
    const auto big = r.push(fragment("t", AppFrameKind::Data, kMiB + 1, true));
    ASSERT_FALSE(big);
    // Only "other" is still counted, so the refused first fragment left no empty entry behind.
    EXPECT_EQ(r.pending(), 1u);
}

TEST(Reassembler, UnfragmentedFramesPassWholeWhateverTheirSize) {
    // The cap of 16 limits gathering only. A frame of 100 bytes with no fragments before it is
    // handed back unchanged.
    Reassembler r(16);
    const auto f = fragment("s", AppFrameKind::Data, 100, false);
    const auto out = r.push(f);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(**out, f);
}

TEST(Reassembler, KindsAndSessionsAreGatheredApart) {
    // Fragments are matched by session id and kind together, so "s" with Data and "s" with Ping
    // fill separate buffers.
    Reassembler r(kMiB);
    ASSERT_TRUE(r.push(fragment("s", AppFrameKind::Data, 3, true, 'd')));
    ASSERT_TRUE(r.push(fragment("s", AppFrameKind::Ping, 2, true, 'p')));
    ASSERT_TRUE(r.push(fragment("t", AppFrameKind::Data, 1, true, 't')));
    EXPECT_EQ(r.pending(), 3u);

    const auto ping = r.push(fragment("s", AppFrameKind::Ping, 1, false, 'q'));
    ASSERT_TRUE(ping && ping->has_value());
    EXPECT_EQ((*ping)->kind, AppFrameKind::Ping);
    EXPECT_EQ((*ping)->payload, bytes_of("ppq"));

    // An empty last fragment still completes the frame, and returns the three bytes gathered
    // before it.
    const auto data = r.push(fragment("s", AppFrameKind::Data, 0, false));
    ASSERT_TRUE(data && data->has_value());
    EXPECT_EQ((*data)->payload, bytes_of("ddd"));

    // Only the Data frame of "t" is still in progress here. Reset discards it but leaves the cap
    // as it was.
    r.reset();
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.cap(), kMiB);
    const auto t = r.push(fragment("t", AppFrameKind::Data, 1, false, 'u'));
    ASSERT_TRUE(t && t->has_value());
    EXPECT_EQ((*t)->payload, bytes_of("u")) << "reset dropped the partial frame";
}

TEST(Reassembler, BoundsTheNumberOfFramesBeingGathered) {
    Reassembler r(kMiB);
    for (std::size_t i = 0; i < kMaxPendingFrames; ++i) {
        ASSERT_TRUE(r.push(fragment("s" + std::to_string(i), AppFrameKind::Data, 1, true)));
    }
    EXPECT_EQ(r.pending(), kMaxPendingFrames);

    // The refusal is about a new key, not size: one byte is far below the cap. It still uses the
    // cap error, and the frames already pending are untouched.
    const auto refused = r.push(fragment("one-too-many", AppFrameKind::Data, 1, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FrameError::reassembly_cap_exceeded(kMiB));
    EXPECT_EQ(r.pending(), kMaxPendingFrames);

    // Pending frames go on, and whole frames still pass.
    ASSERT_TRUE(r.push(fragment("s0", AppFrameKind::Data, 1, true)));
    const auto whole = r.push(fragment("unfragmented", AppFrameKind::Data, 1, false));
    ASSERT_TRUE(whole && whole->has_value());
    const auto done = r.push(fragment("s0", AppFrameKind::Data, 1, false));
    ASSERT_TRUE(done && done->has_value());
    // One byte from the filling loop and two from the pushes just above.
    EXPECT_EQ((*done)->payload.size(), 3u);

    // A finished frame frees its slot.
    ASSERT_TRUE(r.push(fragment("one-too-many", AppFrameKind::Data, 1, true)));
}

// What a peer that has proved nothing can make a tunnel hold: every frame in
// progress as large as it may be.
TEST(Reassembler, FramesInProgressHoldAtMostTheTotalBound) {
    Reassembler r(kMiB);
    std::size_t refused = 0;
    // Eighteen rounds of 60,000 bytes would come to 1,080,000 per frame, more than the cap, so
    // refusals are certain even if the total bound left room.
    for (int round = 0; round < 18; ++round) {
        for (std::size_t i = 0; i < kMaxPendingFrames; ++i) {
            // Refusals are expected and only counted; the bound is checked after each push,
            // refused or not.
            if (!r.push(fragment("s" + std::to_string(i), AppFrameKind::Data, 60'000, true))) ++refused;
            ASSERT_LE(r.reserved(), kMaxPendingBytes);
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(r.reserved(), kMaxPendingBytes - 60'000) << "the bound is used, not undercut";

    // A whole frame still passes, and one in progress still completes.
    ASSERT_TRUE(r.push(fragment("unfragmented", AppFrameKind::Data, kMiB, false)));
    // Empties the books, so the two-part frame below has the full room to grow to its cap.
    r.reset();
    EXPECT_EQ(r.reserved(), 0u);
    ASSERT_TRUE(r.push(fragment("s0", AppFrameKind::Data, 600'000, true)));
    const auto whole = r.push(fragment("s0", AppFrameKind::Data, 448'576, false));
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->payload.size(), kMiB);
    EXPECT_EQ(r.reserved(), 0u);
}

// cap 100 per frame, 250 in all.
TEST(Reassembler, TheTotalBoundRefusesOnlyTheOffendingFrame) {
    Reassembler r(100, 250);
    struct Step {
        const char* sid;
        std::size_t size;
        bool more;
        bool accepted;
        std::size_t reserved_after;
        std::size_t pending_after;
    };
    // The steps run in sequence on one reassembler, so each row starts from the state the previous
    // one left. A refused new frame changes nothing, while a refused continuation drops what its
    // frame had gathered: b's 100 go and 250 falls to 150.
    const Step steps[] = {
        {"a", 100, true, true, 100, 1}, {"b", 100, true, true, 200, 2},  {"c", 60, true, false, 200, 2},  // 260 in all
        {"c", 50, true, true, 250, 3},                                    // exactly the bound
        {"b", 1, true, false, 150, 2},                                    // b would pass its cap: b is dropped
        {"b", 40, true, true, 190, 3},                                    // and starts afresh
        {"b", 70, true, false, 150, 2},                                   // 110 for b: its cap
        {"c", 50, false, true, 100, 1},                                   // c completes, its room is free again
        {"d", 100, true, true, 200, 2}, {"e", 500, false, true, 200, 2},  // whole frames pass whatever their size
    };
    for (const auto& s : steps) {
        const auto out = r.push(fragment(s.sid, AppFrameKind::Data, s.size, s.more));
        EXPECT_EQ(out.has_value(), s.accepted) << s.sid << " " << s.size;
        if (!out) {
            // The error names the per-frame cap of 100 even where the total of 250 was the limit
            // that was hit.
            EXPECT_EQ(out.error(), FrameError::reassembly_cap_exceeded(100));
        }
        EXPECT_EQ(r.reserved(), s.reserved_after) << s.sid << " " << s.size;
        EXPECT_EQ(r.pending(), s.pending_after) << s.sid << " " << s.size;
    }
}

// Buffers grow by doubling, but never past the cap nor the room left.
TEST(Reassembler, ReservesNeverPastTheCapOrTheRoomLeft) {
    // With both limits at 1000, b's 300 bytes leave at most 700 for a, which is the limit that
    // cuts the doubling here.
    Reassembler r(1000, 1000);
    ASSERT_TRUE(r.push(fragment("a", AppFrameKind::Data, 300, true)));
    EXPECT_EQ(r.reserved(), 300u);
    ASSERT_TRUE(r.push(fragment("b", AppFrameKind::Data, 300, true)));
    ASSERT_TRUE(r.push(fragment("a", AppFrameKind::Data, 300, true)));
    EXPECT_EQ(r.reserved(), 900u);  // a doubled to 600
    ASSERT_TRUE(r.push(fragment("a", AppFrameKind::Data, 100, true)));
    EXPECT_EQ(r.reserved(), 1000u);  // a would double to 1200: the room is 700
    // The empty last fragment needs no growth, so the finished payload shows the capacity reached
    // while gathering.
    const auto a = r.push(fragment("a", AppFrameKind::Data, 0, false));
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ((*a)->payload.size(), 700u);
    EXPECT_EQ((*a)->payload.capacity(), 700u);

    // Here nothing competes for room, so the cap itself does the cutting: 300, 600, then 1000 in
    // place of 1200. The last 100 bytes fill it exactly.
    Reassembler one(1000);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(one.push(fragment("s", AppFrameKind::Data, 300, true)));
    const auto s = one.push(fragment("s", AppFrameKind::Data, 100, false));
    ASSERT_TRUE(s && s->has_value());
    EXPECT_EQ((*s)->payload.capacity(), 1000u) << "1200 after doubling, cut to the cap";
}

}  // namespace
}  // namespace edge_terminal::frame
