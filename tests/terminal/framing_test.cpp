/*
 * Tests the length-prefixed frames sent over a local socket pair. One end uses write_frame or
 * read_frame while the other sends or takes raw bytes, so each direction is held against a literal
 * wire form. The refusal tests also ask the kernel how many bytes are still unread, which shows
 * how far a refused frame got.
 */
#include "terminal/framing/framing.hpp"

#include "support/test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <optional>
#include <string>
#include <vector>

namespace edge_terminal::framing {
namespace {

namespace asio = boost::asio;
using velmora::test::TestRuntime;

// Taking the bytes by value keeps them in the coroutine's own frame, where the buffer stays valid
// while the write is suspended.
asio::awaitable<void> write_raw(LocalStream& s, Bytes bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<Bytes> read_raw(LocalStream& s, std::size_t n) {
    Bytes out(n);
    // Completes only when all n bytes have arrived, so asking for more than was sent would wait.
    co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
    co_return out;
}

struct StreamPair {
    // Declared first because the sockets are made from its executor; members are destroyed in
    // reverse, so the sockets go before the context.
    TestRuntime rt;
    std::pair<LocalStream, LocalStream> ends = make_local_stream_pair(rt.context().get_executor());
    LocalStream& a = ends.first;
    LocalStream& b = ends.second;

    // Bytes that `a` has sent and nobody has read yet.
    std::size_t pending_at_b() {
        // FIONREAD counts the waiting bytes without consuming them.
        int n = 0;
        ::ioctl(b.native_handle(), FIONREAD, &n);
        return static_cast<std::size_t>(n);
    }
};

TEST(LocalFrames, EncodeToTheWireLayoutAndReadBack) {
    struct Case {
        TerminalFrame frame;
        Bytes wire;
    };
    // The 4-byte big-endian length counts the kind tag too: "ls" and a newline are 3 bytes and
    // give 4. A width of 80 is sent as 00 50.
    const std::vector<Case> cases = {
        {Data{{'l', 's', '\n'}}, {0, 0, 0, 4, 0, 'l', 's', '\n'}},
        {Data{}, {0, 0, 0, 1, 0}},
        {Resize{80, 24}, {0, 0, 0, 5, 1, 0x00, 0x50, 0x00, 0x18}},
        {Resize{0xFFFF, 0x0102}, {0, 0, 0, 5, 1, 0xFF, 0xFF, 0x01, 0x02}},
    };
    StreamPair p;
    for (const auto& c : cases) {
        auto written = p.rt.run(write_frame(p.a, c.frame));
        ASSERT_TRUE(written);
        EXPECT_EQ(p.rt.run(read_raw(p.b, c.wire.size())), c.wire);
        p.rt.run(write_raw(p.b, c.wire));
        auto back = p.rt.run(read_frame(p.a));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.frame);
    }
}

TEST(LocalFrames, LargestDataFrameRoundTripsAndOneByteMoreIsRefusedUnwritten) {
    StreamPair p;
    // One byte less than the limit, since the kind tag takes its share of the length.
    const TerminalFrame largest = Data{Bytes(kMaxFrameLength - 1, 0x5A)};
    // co_spawn wants a default-constructible result.
    auto reader = [](LocalStream& s) -> asio::awaitable<std::optional<TerminalResult<TerminalFrame>>> {
        auto frame = co_await read_frame(s);
        co_return frame;
    };
    // The reader has to be running before the write: a frame of 16 MiB does not fit in the
    // socket's buffer, and the write could not finish with nobody reading.
    auto read_back = asio::co_spawn(p.rt.context(), reader(p.b), asio::use_future);
    auto written = p.rt.run(write_frame(p.a, largest));
    ASSERT_TRUE(written);
    auto back = *read_back.get();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Data>(*back).bytes.size(), kMaxFrameLength - 1);

    const TerminalFrame too_big = Data{Bytes(kMaxFrameLength, 0)};
    auto refused = p.rt.run(write_frame(p.a, too_big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TerminalError::frame_too_large(kMaxFrameLength + 1));
    EXPECT_EQ(refused.error().message(), "frame length 16777217 exceeds maximum 16777216");
    // Not even the length prefix went out, so the stream is still at a frame boundary after the
    // refusal.
    EXPECT_EQ(p.pending_at_b(), 0U);
}

TEST(LocalFrames, MalformedFramesAreRefusedWithTheirTexts) {
    struct Case {
        Bytes wire;
        std::string text;
        std::size_t left_unread;  // what must not have been read
    };
    const std::vector<Case> cases = {
        // The length alone is refused: the body that follows is not read.
        {{0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB}, "frame length 16777217 exceeds maximum 16777216", 2},
        {{0, 0, 0, 0}, "empty frame (no kind tag)", 0},
        {{0, 0, 0, 4, 1, 0, 80, 0}, "malformed resize frame: 3 body bytes, want 4", 0},
        {{0, 0, 0, 6, 1, 0, 80, 0, 24, 0}, "malformed resize frame: 5 body bytes, want 4", 0},
        {{0, 0, 0, 1, 2}, "unknown terminal frame kind 2", 0},
    };
    for (const auto& c : cases) {
        // A new pair for each case, because unread bytes left by one would be taken for the start
        // of the next frame.
        StreamPair p;
        p.rt.run(write_raw(p.b, c.wire));
        auto r = p.rt.run(read_frame(p.a));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
        EXPECT_FALSE(r.error().is_eof());
        int unread = 0;
        ::ioctl(p.a.native_handle(), FIONREAD, &unread);
        EXPECT_EQ(static_cast<std::size_t>(unread), c.left_unread) << c.text;
    }
}

TEST(LocalFrames, StreamEndingMidFrameIsEndOfStream) {
    // The stream ends before any byte, inside the length, and inside the body, where a length of 3
    // promises one byte more than was sent.
    for (const Bytes& wire : {Bytes{}, Bytes{0, 0}, Bytes{0, 0, 0, 3, 0, 'x'}}) {
        StreamPair p;
        p.rt.run(write_raw(p.b, wire));
        p.b.close();
        auto r = p.rt.run(read_frame(p.a));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_eof()) << r.error().message();
        EXPECT_TRUE(r.error().message().starts_with("i/o error: "));
    }
}

}  // namespace
}  // namespace edge_terminal::framing
