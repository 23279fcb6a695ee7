/*
 * Feeds hand-built byte strings to LogDecoder and compares the items it yields, with no daemon
 * involved. Built with true, the decoder expects Docker's framed stream, built with false a
 * terminal's raw output. In both modes feed() appends finished items to the caller's vector and
 * keeps an incomplete rest for the next call, and finish() settles that rest at the end of the
 * stream. A raw rest becomes a last item, while an unfinished frame is an error.
 */
#include "parts/deploy/docker/log_decoder.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::deploy::docker {
namespace {

// Builds one frame: the type byte, three zero bytes, the payload length as four bytes with the
// highest first, then the payload. A length of 70000 is 0x00011170 and gives the bytes 00 01 11
// 70.
std::string frame(unsigned char type, const std::string& payload) {
    std::string h(8, '\0');
    h[0] = static_cast<char>(type);
    const auto n = static_cast<std::uint32_t>(payload.size());
    h[4] = static_cast<char>(n >> 24);
    h[5] = static_cast<char>(n >> 16 & 0xFF);
    h[6] = static_cast<char>(n >> 8 & 0xFF);
    h[7] = static_cast<char>(n & 0xFF);
    return h + payload;
}

TEST(LogDecoder, MultiplexedFramesInAnyPieces) {
    const std::string big(70000, 'z');  // a size that needs the upper header bytes
    // Types 0, 1 and 2 are standard input, output and error. The frame without payload must still
    // yield an item, with empty bytes.
    const std::string stream = frame(1, "2026-12-17T04:21:26.1Z out\n") + frame(2, "2026-12-17T04:21:26.2Z err\n") +
                               frame(0, "in") + frame(1, "") + frame(1, big);
    const std::vector<LogOutput> want = {{LogSource::StdOut, "2026-12-17T04:21:26.1Z out\n"},
                                         {LogSource::StdErr, "2026-12-17T04:21:26.2Z err\n"},
                                         {LogSource::StdIn, "in"},
                                         {LogSource::StdOut, ""},
                                         {LogSource::StdOut, big}};
    // Pieces of 1 and 7 bytes split the 8-byte header, 9 bytes hold a header and one payload byte,
    // and the last size passes everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{9}, stream.size()}) {
        LogDecoder d(true);
        std::vector<LogOutput> got;
        for (std::size_t i = 0; i < stream.size(); i += piece)
            ASSERT_TRUE(d.feed(std::string_view(stream).substr(i, piece), got));
        ASSERT_TRUE(d.finish(got));
        EXPECT_EQ(got, want) << "pieces of " << piece;
    }
}

TEST(LogDecoder, MalformedMultiplexedStreams) {
    struct Case {
        std::string bytes;
        DockerError::Kind kind;
        const char* message;
    };
    // Strings with zero bytes need an explicit length, or they would end at the first zero. The
    // cases are an unknown type, a nonzero filler byte, unframed text, a length refused from the
    // header alone, and a type 3 frame whose payload becomes the error message.
    const Case cases[] = {
        {std::string("\x04\0\0\0\0\0\0\x01x", 9), DockerError::Kind::InvalidData,
         "Invalid frame header in the Docker log stream"},
        {std::string("\x01\0\x01\0\0\0\0\x01x", 9), DockerError::Kind::InvalidData,
         "Invalid frame header in the Docker log stream"},
        {"2026-12-17T04:21:26Z raw text from a terminal\n", DockerError::Kind::InvalidData,
         "Invalid frame header in the Docker log stream"},
        {std::string("\x01\0\0\0\x7f\xff\xff\xff", 8), DockerError::Kind::InvalidData,
         "Docker log frame of 2147483647 bytes exceeds the limit"},
        {frame(3, "error from the daemon"), DockerError::Kind::Stream, "error from the daemon"},
    };
    for (const auto& c : cases) {
        LogDecoder d(true);
        std::vector<LogOutput> got;
        // The good frame comes in the same call as the bad bytes, which shows that items decoded
        // before an error are still delivered.
        const auto r = d.feed(frame(1, "before") + c.bytes, got);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(got, (std::vector<LogOutput>{{LogSource::StdOut, "before"}}));
    }
    LogDecoder cut(true);
    std::vector<LogOutput> got;
    // Ten bytes are the header and "wh" of "whole". That is no error for feed(), since more could
    // follow; only finish() can tell that it won't.
    ASSERT_TRUE(cut.feed(frame(1, "whole").substr(0, 10), got));
    const auto end = cut.finish(got);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "The Docker log stream ended inside a frame");
}

TEST(LogDecoder, RawStreamIsCutIntoLines) {
    LogDecoder d(false);
    std::vector<LogOutput> got;
    // The cut falls inside the second timestamp, so the decoder must join both parts into one
    // line. The "\r" stays in the item.
    ASSERT_TRUE(d.feed("2026-12-17T04:21:26Z one\r\n2026-12-17T04:2", got));
    ASSERT_TRUE(d.feed("1:27Z two\r\n\n", got));
    ASSERT_TRUE(d.feed("tail without newline", got));
    ASSERT_TRUE(d.finish(got));
    EXPECT_EQ(got, (std::vector<LogOutput>{{LogSource::Console, "2026-12-17T04:21:26Z one\r\n"},
                                           {LogSource::Console, "2026-12-17T04:21:27Z two\r\n"},
                                           {LogSource::Console, "\n"},
                                           {LogSource::Console, "tail without newline"}}));
}

TEST(LogDecoder, RawLinesWithoutNewlineAreHandedOutInBoundedPieces) {
    constexpr std::size_t cap = LogDecoder::kMaxRawLine;
    LogDecoder d(false);
    std::vector<LogOutput> got;
    // A terminal that never prints a newline: nothing beyond one piece is held back.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.feed(std::string(cap / 2 + 1, 'x'), got));
    // With a cap of 1000, five feeds of 501 bring 2505 bytes: two full pieces come out and 505
    // stay in the decoder.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& item : got) EXPECT_EQ(item, (LogOutput{LogSource::Console, std::string(cap, 'x')}));
    // A newline right after a full piece, and a line of exactly the cap with its newline.
    got.clear();
    // Clearing got leaves the decoder's held bytes alone, so this newline completes them. The y
    // line is exactly the cap with its newline and must stay in one piece.
    ASSERT_TRUE(d.feed("\n" + std::string(cap - 1, 'y') + "\n", got));
    ASSERT_TRUE(d.finish(got));
    EXPECT_EQ(got, (std::vector<LogOutput>{{LogSource::Console, std::string(5 * (cap / 2 + 1) - 2 * cap, 'x') + "\n"},
                                           {LogSource::Console, std::string(cap - 1, 'y') + "\n"}}));
}

}  // namespace
}  // namespace velmora::parts::deploy::docker
