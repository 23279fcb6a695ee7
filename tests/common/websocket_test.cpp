/*
 * Drives the WebSocket client against QueueGateway, a local server whose misbehaviour the tests
 * can script. Client coroutines go through the runtime's run(), which hands back their result,
 * while the gateway records the headers and frames that arrive on each connection. Tests therefore
 * act on one side and check the other, waiting for the gateway's record where it may lag behind
 * the client. They cover connecting, events, limits on pending data, the split into reader and
 * writer, and the ways a connection ends.
 */
#include "common/websocket.hpp"

#include "common/async.hpp"
#include "support/queue_gateway.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace velmora::common::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::GatewayConnection;
using test::GatewayFrame;
using test::QueueGateway;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

using Kind = Event::Kind;

// Roomy enough that most tests do not meet a bound; those about a bound copy this and shrink one
// field.
constexpr Limits kLimits{.max_message = 1024 * 1024, .max_pending_events = 64, .max_pending_bytes = 4 * 1024 * 1024};

class WebSocketTest : public testing::Test {
protected:
    // Hands back the failure instead of checking it, so tests can look at the error itself.
    Result<WebSocket> connect(std::string url, Options options = {}, Limits limits = kLimits) {
        return rt_.run(WebSocket::connect(std::move(url), limits, options));
    }
    WebSocket connect_ok(const std::string& path = "/ws/v2/consumer/t/sub") {
        // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in
        // a function that returns one.
        auto ws = connect(gateway_.url(path));
        EXPECT_TRUE(ws) << ws.error().message;
        return std::move(*ws);
    }
    // An empty result means that the wait ran out; the end of a connection arrives as an event of
    // its own.
    std::optional<Event> next(WebSocket& ws, Clock::duration wait = 5s) { return rt_.run(ws.next_event(wait)); }
    bool wait_for_frames(std::size_t id, std::size_t n) {
        // Connections are numbered from 1 in the order the gateway saw them, so number id sits at
        // index id - 1. The size is checked first because the connection may not be recorded yet.
        return gateway_.wait_until([&](const auto& cs) { return cs.size() >= id && cs[id - 1].frames.size() >= n; });
    }
    bool wait_closed(std::size_t id) {
        return gateway_.wait_until([&](const auto& cs) { return cs.size() >= id && !cs[id - 1].open; });
    }

    // Declared before the runtime and so destroyed after it: the server outlives the client's
    // side.
    QueueGateway gateway_;
    test::TestRuntime rt_;
};

TEST_F(WebSocketTest, UpgradesWithOnlyTheProtocolHeaders) {
    auto ws = connect_ok("/ws/v2/consumer/persistent/t/sub?subscriptionType=Key_Shared&token=a%2Bb");
    // The gateway notes the upgrade once its answer is written, which the
    // client may have read already.
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    const GatewayConnection c = gateway_.connection(1);
    EXPECT_EQ(c.target, "/ws/v2/consumer/persistent/t/sub?subscriptionType=Key_Shared&token=a%2Bb");
    // Only names are compared, in any order, so an additional header would fail the test as well
    // as a missing one.
    std::vector<std::string> names;
    for (const auto& h : c.headers) names.push_back(h.name);
    EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                     "Sec-WebSocket-Version"));
    EXPECT_EQ(c.header("Host"), "127.0.0.1:" + std::to_string(gateway_.port()));
    EXPECT_EQ(c.server_name, "");  // no SNI for an address
}

TEST_F(WebSocketTest, SendsTheServerNameAndVerifiesIt) {
    // A second gateway whose certificate is for a host name, which the client must both send and
    // check.
    QueueGateway named({.cert_host = "localhost"});
    const std::string port = std::to_string(named.port());
    auto ws = connect("wss://localhost:" + port + "/q");
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(named.connection(1).server_name, "localhost");

    // The same certificate does not name 127.0.0.1.
    auto wrong = connect("wss://127.0.0.1:" + port + "/q?token=secret");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message, HasSubstr("TLS handshake with wss://127.0.0.1:" + port + " failed"));
}

TEST_F(WebSocketTest, FailedConnectionsSayWhyWithoutPathOrQuery) {
    test::TestCa stranger("Untrusted CA");
    QueueGateway untrusted({.ca = &stranger});
    // Binds to port 0 to be given a free port, then closes the acceptor on return. The port number
    // is real, but nothing listens there.
    const auto closed_port = [] {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }();
    struct Row {
        std::string name;
        std::function<std::string()> setup;  // returns the origin to connect to
        std::string want;
    };
    // The setups are functions because the rows share gateway_ and its upgrade mode: each mode
    // must be set just before its own row connects, not while the table is built.
    const std::vector<Row> rows = {
        {"refused upgrade",
         [&] {
             gateway_.set_upgrade(QueueGateway::Upgrade::Refuse, 403);
             return gateway_.url();
         },
         "refused the WebSocket upgrade with status 403"},
        {"stalled TLS",
         [&] {
             gateway_.set_upgrade(QueueGateway::Upgrade::StallTls);
             return gateway_.url();
         },
         "TLS handshake with " + gateway_.url() + " failed: timed out"},
        {"stalled upgrade",
         [&] {
             gateway_.set_upgrade(QueueGateway::Upgrade::StallUpgrade);
             return gateway_.url();
         },
         "WebSocket upgrade with " + gateway_.url() + " failed: timed out"},
        {"untrusted CA", [&] { return untrusted.url(); }, "certificate verify failed"},
        {"nothing listening", [&] { return "wss://127.0.0.1:" + std::to_string(closed_port); }, "could not connect"},
        {"plain scheme", [&] { return std::string("https://127.0.0.1:1"); }, "unsupported WebSocket URL scheme"},
    };
    for (const auto& row : rows) {
        const auto origin = row.setup();
        // Short only where the deadline is what the row is about: a loaded
        // machine (sanitizers, parallel tests) may take longer for the rest.
        Options options;
        options.connect_timeout = row.name.starts_with("stalled") ? 300ms : 10s;
        // The path and token are added here, so the checks below can prove that neither finds its
        // way into the message.
        auto ws = connect(origin + "/ws/secret-topic/sub?token=s3cr3t", options);
        ASSERT_FALSE(ws) << row.name;
        EXPECT_THAT(ws.error().message, HasSubstr(row.want)) << row.name;
        EXPECT_THAT(ws.error().message, Not(HasSubstr("secret-topic"))) << row.name;
        EXPECT_THAT(ws.error().message, Not(HasSubstr("s3cr3t"))) << row.name;
    }
}

TEST_F(WebSocketTest, TurnsEveryFrameIntoAnEvent) {
    auto ws = connect_ok();
    gateway_.send_text(1, "hello");
    gateway_.send_binary(1, std::string("\x00\x01", 2));
    gateway_.send_ping(1, "p1");
    gateway_.send_pong(1, "p2");
    gateway_.send_close(1, "bye");
    // Five frames and then End twice: once the connection is over, further calls keep returning
    // End instead of waiting.
    const std::vector<std::pair<Kind, std::string>> want = {
        {Kind::Text, "hello"}, {Kind::Binary, std::string("\x00\x01", 2)},
        {Kind::Ping, "p1"},    {Kind::Pong, "p2"},
        {Kind::Close, "bye"},  {Kind::End, ""},
        {Kind::End, ""}};
    for (const auto& [kind, data] : want) {
        auto e = next(ws);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, kind);
        EXPECT_EQ(e->data, data);
    }
    // The peer's ping was answered, and its Close too.
    ASSERT_TRUE(wait_closed(1));
    const auto frames = gateway_.connection(1).frames;
    // The answer to p1 and the reply to Close make two. The unasked Pong p2 gets no answer.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, GatewayFrame::Kind::Pong);
    EXPECT_EQ(frames[0].data, "p1");
    EXPECT_EQ(frames[1].kind, GatewayFrame::Kind::Close);
    // Nothing can be written on a closed connection.
    EXPECT_FALSE(rt_.run(ws.ping()));
}

TEST_F(WebSocketTest, EndsWithEndOrErrorWhenThePeerMisbehaves) {
    struct Row {
        std::string name;
        std::function<void(std::size_t)> act;
        Kind want;
    };
    const std::vector<Row> rows = {
        {"dropped", [&](std::size_t id) { gateway_.drop(id); }, Kind::End},
        {"reset", [&](std::size_t id) { gateway_.reset(id); }, Kind::Error},
        {"reserved opcode", [&](std::size_t id) { gateway_.send_raw(id, QueueGateway::frame(0x3, "x")); }, Kind::Error},
        {"text that is not UTF-8", [&](std::size_t id) { gateway_.send_text(id, "\xff\xfe"); }, Kind::Error},
        {"masked server frame", [&](std::size_t id) { gateway_.send_raw(id, std::string("\x81\x81\0\0\0\0a", 7)); },
         Kind::Error},
        {"message over the limit",
         [&](std::size_t id) { gateway_.send_text(id, std::string(kLimits.max_message + 1, 'x')); }, Kind::Error},
    };
    std::size_t id = 0;
    for (const auto& row : rows) {
        auto ws = connect_ok();
        // Each row opens a new connection, so this count follows the gateway's numbering.
        ++id;
        row.act(id);
        // A broken frame makes the client close first and wait for the peer's
        // answer, which a loaded machine may delay.
        auto e = next(ws, 60s);
        ASSERT_TRUE(e) << row.name;
        // A plain drop gives End, while a reset or a broken rule of the protocol gives Error.
        EXPECT_EQ(e->kind, row.want) << row.name << ": " << e->data;
        // The wait can be short because nothing has to arrive: after the first End or Error, the
        // answer is ready.
        auto after = next(ws, 10ms);
        ASSERT_TRUE(after) << row.name;
        EXPECT_EQ(after->kind, Kind::End) << row.name;
        EXPECT_FALSE(rt_.run(ws.send_text("late"))) << row.name;
    }
}

TEST_F(WebSocketTest, ATimedOutWaitNeverBreaksAFrame) {
    auto ws = connect_ok();
    // Nothing has been sent yet, so this wait simply expires and must leave the connection fit for
    // use.
    EXPECT_FALSE(next(ws, 20ms));
    const std::string big(300 * 1024, 'x');
    // Built by hand so that the test can cut it at any byte.
    const std::string bytes = QueueGateway::frame(0x1, big);
    // Half a frame: the wait ends with nothing, the read goes on.
    gateway_.send_raw(1, bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(next(ws, 50ms));
    EXPECT_FALSE(next(ws, 20ms));
    gateway_.send_raw(1, bytes.substr(bytes.size() / 2));
    // Had an expired wait thrown away what was read, the second half would be taken for the start
    // of a new frame and this would not be the whole text.
    auto e = next(ws);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Text);
    EXPECT_EQ(e->data, big);
    // A frame after the large one shows that the stream is still in step.
    gateway_.send_text(1, "after");
    e = next(ws);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "after");
}

TEST_F(WebSocketTest, KeepsEveryFrameWhileTheReaderWaitsForRoom) {
    Limits small = kLimits;
    // Ten times as many messages as may be pending are sent before the first is taken, so the
    // reader has to stop and resume.
    small.max_pending_events = 2;
    auto ws = connect(gateway_.url("/q"), {}, small);
    ASSERT_TRUE(ws) << ws.error().message;
    for (int i = 0; i < 20; ++i) gateway_.send_text(1, "m" + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
        auto e = next(*ws);
        ASSERT_TRUE(e);
        // The number in the text shows both loss and a change of order.
        EXPECT_EQ(e->data, "m" + std::to_string(i));
    }
}

TEST_F(WebSocketTest, TheByteBoundPausesTheReaderWithoutLosingFrames) {
    Limits bytes = kLimits;
    bytes.max_pending_bytes = 1000;
    auto ws = connect(gateway_.url("/q"), {}, bytes);
    ASSERT_TRUE(ws) << ws.error().message;
    // With its leading digit each message has 401 bytes: two make 802, still under the bound of
    // 1000, and the third brings 1203.
    const std::string filler(400, 'x');
    for (int i = 0; i < 10; ++i) gateway_.send_text(1, std::to_string(i) + filler);
    gateway_.send_ping(1, "behind");
    // Three messages reach the bound: the reader stops there, so the Ping
    // behind them is not read and not answered.
    std::this_thread::sleep_for(300ms);
    // The Pong serves as a probe: it can be sent only after the Ping has been read from the
    // socket.
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Pong), 0u);
    for (int i = 0; i < 10; ++i) {
        auto e = next(*ws);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->data, std::to_string(i) + filler);
    }
    auto ping = next(*ws);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, Kind::Ping);
    // Taking the messages made room, so the reader went on, met the Ping and answered it.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Pong) == 1; }));
}

TEST_F(WebSocketTest, HalvesWorkFromTasksOfTheirOwnAndWritesStayWhole) {
    auto [reader, writer] = connect_ok("/ws/v2/producer/t").split();
    // A Writer can have one owner only after the move, so the four coroutines share it through a
    // pointer.
    auto shared_writer = std::make_shared<Writer>(std::move(writer));
    constexpr int kWriters = 4, kEach = 40;
    std::atomic<int> failed_writes{0};
    // The writer is a parameter, so each coroutine's frame keeps its own share of it. The failure
    // count is captured by reference and outlives the coroutines' run, since it belongs to the
    // test body.
    auto write_many = [&failed_writes](std::shared_ptr<Writer> w, int who) -> asio::awaitable<void> {
        for (int n = 0; n < kEach; ++n) {
            auto text = "{\"payload\":\"w" + std::to_string(who) + "-" + std::to_string(n) + "\"}";
            auto op = w->send_text(std::move(text));
            if (auto r = co_await std::move(op); !r) {
                ++failed_writes;
                ADD_FAILURE() << r.error().message;
            }
            // True for n of 0, 10, 20 and 30, which makes four pings for each writer and 16 in
            // all.
            if (n % 10 == 0) {
                auto ping = w->ping();
                if (auto r = co_await std::move(ping); !r) {
                    ++failed_writes;
                    ADD_FAILURE() << r.error().message;
                }
            }
        }
    };
    // Every writer and the reader run at once; each producer message gets a
    // receipt, so the last receipt comes after the last write.
    auto all = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        // Detached, so nothing waits for the writers directly; the receipts counted below stand in
        // for that.
        for (int who = 0; who < kWriters; ++who) asio::co_spawn(ex, write_many(shared_writer, who), asio::detached);
        std::vector<std::string> receipts;
        // Runs until 4 times 40, or 160, receipts are in. Other events are passed over, but an end
        // of the connection or a 5 s silence breaks off, so a failure does not hang the test.
        while (receipts.size() < kWriters * kEach) {
            auto op = reader.next_event(5s);
            auto e = co_await std::move(op);
            if (!e) break;
            if (e->kind == Kind::Text) receipts.push_back(e->data);
            if (e->kind == Kind::Close || e->kind == Kind::Error || e->kind == Kind::End) {
                ADD_FAILURE() << "the connection ended: " << e->data;
                break;
            }
        }
        co_return receipts;
    };
    const auto receipts = rt_.run(all());
    EXPECT_EQ(receipts.size(), std::size_t{kWriters * kEach});
    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_THAT(receipts.front(), HasSubstr("\"result\":\"ok\""));

    const auto texts = gateway_.connection(1).texts();
    ASSERT_EQ(texts.size(), std::size_t{kWriters * kEach});
    // Goes through the texts once per writer and picks out its own. They must be in the order
    // sent, though other writers' messages may lie between them, and comparing the whole text
    // would show a frame that was mixed with another.
    for (int who = 0; who < kWriters; ++who) {
        int expected = 0;
        for (const auto& t : texts) {
            // The quote before and the dash after the number make the match exact to one writer.
            if (t.find("\"w" + std::to_string(who) + "-") != std::string::npos) {
                EXPECT_EQ(t, "{\"payload\":\"w" + std::to_string(who) + "-" + std::to_string(expected++) + "\"}");
            }
        }
        EXPECT_EQ(expected, kEach);
    }
    // 160 divided by 10 gives the 16 pings sent above; pings must not get lost among the texts
    // either.
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Ping), std::size_t{kWriters * kEach / 10});
}

TEST_F(WebSocketTest, TextsSentTogetherGoOutInOrderWithNoOtherWriteBetweenThem) {
    auto [reader, writer] = connect_ok("/ws/v2/producer/t").split();
    auto shared_writer = std::make_shared<Writer>(std::move(writer));
    // 20 batches of 5 make 100 texts, and the other coroutine sends the same number one by one to
    // compete with them.
    constexpr int kBatches = 20, kEach = 5;
    auto batches = [](std::shared_ptr<Writer> w) -> asio::awaitable<void> {
        for (int b = 0; b < kBatches; ++b) {
            std::vector<std::string> texts;
            for (int i = 0; i < kEach; ++i) texts.push_back("b" + std::to_string(b) + "-" + std::to_string(i));
            auto op = w->send_texts(std::move(texts));
            auto sent = co_await std::move(op);
            // On success the count equals the size of the batch; the failure case further down
            // shows where the two part.
            EXPECT_EQ(sent.count, std::size_t{kEach});
            EXPECT_TRUE(sent.result);
        }
    };
    auto singles = [](std::shared_ptr<Writer> w) -> asio::awaitable<void> {
        for (int n = 0; n < kBatches * kEach; ++n) {
            auto op = w->send_text("s" + std::to_string(n));
            auto sent = co_await std::move(op);
            EXPECT_TRUE(sent);
        }
    };
    auto both = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Detached: the wait below covers the batches alone, and single texts may still be on
        // their way when it ends.
        asio::co_spawn(ex, singles(shared_writer), asio::detached);
        auto op = batches(shared_writer);
        co_await std::move(op);
    };
    rt_.run(both());
    // 100 batched and 100 single texts. Without this wait the check could run on an incomplete
    // record.
    ASSERT_TRUE(wait_for_frames(1, 2 * kBatches * kEach));
    const auto texts = gateway_.connection(1).texts();
    int batch = 0;
    for (std::size_t at = 0; at < texts.size(); ++at) {
        // Single texts begin with s and may stand between batches, but not inside one.
        if (texts[at].front() != 'b') continue;
        // Keeps the inner loop from reading past the end if the last batch was cut short.
        ASSERT_LE(at + kEach, texts.size());
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(texts[at + i], "b" + std::to_string(batch) + "-" + std::to_string(i)) << "at " << at + i;
        // Moves to the last text of this batch; the loop's own step then goes on to the next one.
        at += kEach - 1;
        ++batch;
    }
    EXPECT_EQ(batch, kBatches);

    // A write that fails stops the rest: what went out is counted.
    Options quick;
    quick.write_timeout = 300ms;
    auto ws = connect(gateway_.url("/q"), quick);
    ASSERT_TRUE(ws) << ws.error().message;
    // This is the second connection the gateway has seen, hence 2. Once it stops reading, only the
    // socket buffers take in data.
    gateway_.stall_reads(2);
    auto [stalled_reader, stalled_writer] = std::move(*ws).split();
    // The first text fits into the buffers and counts as sent although the peer has not read it.
    // The 48 MiB text cannot fit and runs into the 300 ms limit, so the third is not tried and the
    // count stays at 1.
    std::vector<std::string> texts_then_too_much{"first", std::string(48 * 1024 * 1024, 'x'), "never"};
    auto sent = rt_.run(stalled_writer.send_texts(std::move(texts_then_too_much)));
    EXPECT_EQ(sent.count, 1u);
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().message, "timed out");
}

TEST_F(WebSocketTest, ABatchOfTextsGoesAsMessagesOfTheirOwnAndTheirReceiptsComeTogether) {
    auto [reader, writer] = connect_ok("/ws/v2/producer/t").split();
    constexpr int kTexts = 60;
    std::vector<std::string> texts;
    for (int n = 0; n < kTexts; ++n) texts.push_back("{\"payload\":\"b" + std::to_string(n) + "\"}");
    // Passes a copy, because the original list is compared with the gateway's record below.
    auto sent = rt_.run(writer.send_texts(texts));
    ASSERT_TRUE(sent.result) << sent.result.error().message;
    EXPECT_EQ(sent.count, std::size_t{kTexts});
    ASSERT_TRUE(wait_for_frames(1, kTexts));
    EXPECT_EQ(gateway_.connection(1).texts(), texts);
    // One receipt per message, in order, however many each wait hands over.
    std::vector<std::string> receipts;
    // One call may return one receipt or many, so the loop counts receipts and not calls.
    while (receipts.size() < kTexts) {
        auto events = rt_.run(reader.next_events());
        ASSERT_FALSE(events.empty());
        for (const auto& e : events) {
            // Also stops the test if the connection ends early, instead of asking again without
            // end.
            ASSERT_EQ(e.kind, Kind::Text) << e.data;
            receipts.push_back(e.data);
        }
    }
    EXPECT_THAT(receipts.front(), HasSubstr("\"result\":\"ok\""));
    // The loop ends at 60 or more; this rules out a receipt too many in the last batch.
    EXPECT_EQ(receipts.size(), std::size_t{kTexts});
    gateway_.send_close(1, "done");
    // All receipts have been taken, so the Close has to come alone.
    auto last = rt_.run(reader.next_events());
    ASSERT_THAT(last, testing::SizeIs(1));
    EXPECT_EQ(last.front().kind, Kind::Close);
}

TEST_F(WebSocketTest, TheConnectionLivesWhileEitherHalfDoes) {
    auto [reader, writer] = connect_ok().split();
    { auto gone = std::move(writer); }
    // The writer is gone by now, yet the reader must still receive.
    gateway_.send_text(1, "still here");
    auto e = rt_.run(reader.next_event(5s));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "still here");
    EXPECT_TRUE(gateway_.connection(1).open);
    { auto gone = std::move(reader); }
    // With the second half gone too, nothing holds the connection and the gateway sees it end.
    EXPECT_TRUE(wait_closed(1));
    // No Close frame: the TCP connection just ends.
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Close), 0u);
}

// A read watch tells that something waits without taking it, does not keep
// the connection open, and wakes its waiter when the last handle goes.
TEST_F(WebSocketTest, AReadWatchWakesOnAFrameAndOnTheEndWithoutTakingOrHoldingAnything) {
    // Held in an optional so that the test can destroy the handle at a chosen moment while the
    // watch lives on.
    auto ws = std::make_optional(connect_ok());
    const auto watch = ws->read_watch();
    // Nothing to read: the wait goes on.
    EXPECT_FALSE(rt_.run(common::with_timeout(watch.wait(), 200ms)));
    gateway_.send_text(1, "first");
    EXPECT_TRUE(rt_.run(common::with_timeout(watch.wait(), 5s)));
    // The frame is still there for the reader, and the watch sees it again.
    EXPECT_TRUE(rt_.run(common::with_timeout(watch.wait(), 5s)));
    auto e = next(*ws);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Text);
    EXPECT_EQ(e->data, "first");

    // A waiter that is waiting when the connection's last handle goes.
    std::atomic<bool> woke{false};
    // Waits on a thread of its own, because run() blocks and this thread has to drop the handle
    // meanwhile.
    auto waiter = std::async(std::launch::async, [&] { woke = rt_.run(common::with_timeout(watch.wait(), 10s)); });
    std::this_thread::sleep_for(100ms);
    // Makes sure that the wake seen later is caused by the reset and not by something left over
    // from the first frame.
    EXPECT_FALSE(woke);
    ws.reset();
    // The watch still exists here, so the close also proves that it does not keep the connection
    // open.
    EXPECT_TRUE(wait_closed(1));
    // Returns when the waiter has finished, so the flag has its final value when it is read.
    waiter.get();
    EXPECT_TRUE(woke);
}

TEST_F(WebSocketTest, CloseWaitsForThePeersReply) {
    auto ws = connect_ok();
    auto closed = rt_.run(ws.close());
    EXPECT_TRUE(closed) << closed.error().message;
    ASSERT_TRUE(wait_closed(1));
    // The client's Close is the one frame: the peer's reply is not answered again.
    EXPECT_THAT(gateway_.connection(1).frames, testing::SizeIs(1));
    EXPECT_EQ(gateway_.connection(1).frames[0].kind, GatewayFrame::Kind::Close);
    // The reply that close() waited for is still handed to the reader as an event.
    auto e = next(ws);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Close);
}

TEST_F(WebSocketTest, AWriteThatCannotFinishBreaksTheConnection) {
    Options quick;
    quick.write_timeout = 300ms;
    auto ws = connect(gateway_.url("/q"), quick);
    ASSERT_TRUE(ws) << ws.error().message;
    gateway_.stall_reads(1);
    // More than the socket buffers of both ends hold.
    auto sent = rt_.run(ws->send_text(std::string(48 * 1024 * 1024, 'x')));
    // A frame cut off halfway leaves no way to go on with the stream, so the timeout ends the
    // connection and not just this write.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "timed out");
    auto e = next(*ws);
    ASSERT_TRUE(e);
    // A deadline missed on this side reads as End, not as Error.
    EXPECT_EQ(e->kind, Kind::End);
}

TEST_F(WebSocketTest, ReachesTheTcpSocketUnderTlsUntilTheConnectionIsClosedHere) {
    Options quick;
    quick.write_timeout = 300ms;
    auto ws = connect(gateway_.url("/q"), quick);
    ASSERT_TRUE(ws) << ws.error().message;
    int peer_port = 0;
    auto set = rt_.run(ws->with_tcp_handle([&peer_port](int fd) -> Result<void> {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The peer's port identifies the socket: if it equals the gateway's, the descriptor is
        // that of the TCP connection below the TLS layer.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return fail("getpeername");
        // The port comes in network byte order and must be converted before it is compared.
        peer_port = ntohs(peer.sin_port);
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return fail("setsockopt");
        return {};
    }));
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(peer_port, gateway_.port());
    // Starts at 0, so the 1 expected later must have been read from the socket. Reading it in a
    // second call shows that both calls reach the same socket.
    int keepalive = 0;
    auto read = rt_.run(ws->with_tcp_handle([&keepalive](int fd) -> Result<void> {
        socklen_t size = sizeof keepalive;
        if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size) != 0) return fail("getsockopt");
        return {};
    }));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(keepalive, 1);
    // The function's own error comes back as it is.
    auto refused = rt_.run(ws->with_tcp_handle([](int) -> Result<void> { return fail("not today"); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not today");

    // A write that misses its deadline closes the connection here: the
    // descriptor is no longer handed out (it may already name another file).
    gateway_.stall_reads(1);
    ASSERT_FALSE(rt_.run(ws->send_text(std::string(48 * 1024 * 1024, 'x'))));
    // Stays false only if the function is not run at all; the error alone would not show that.
    bool called = false;
    auto after = rt_.run(ws->with_tcp_handle([&called](int) -> Result<void> {
        called = true;
        return {};
    }));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the connection is closed");
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velmora::common::ws
