#include "common/inbox.hpp"
#include "parts/tunnel/wire_text.hpp"

#include "common/async.hpp"
#include "support/run_async.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace velmora::parts::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TestInbox = common::Inbox<int, std::string>;

std::shared_ptr<TestInbox> make(std::size_t max_data, std::size_t max_bytes) {
    return TestInbox::make({.max_control = 2, .max_data = max_data, .max_data_bytes = max_bytes},
                           [](const std::string& s) { return s.size(); });
}

// Each operation is a named local before it is awaited (the g++ 12 rule).
asio::awaitable<bool> send(const TestInbox::Sender& s, const char* text) {
    auto op = s.send(text);
    co_return co_await std::move(op);
}

// Whether sending `text` is still waiting after 50 ms.
asio::awaitable<bool> send_waits(const TestInbox::Sender& s, const char* text) {
    auto op = send(s, text);
    auto done = common::with_timeout(std::move(op), 50ms);
    const auto got = co_await std::move(done);
    co_return !got.has_value();
}

asio::awaitable<TestInbox::Item> receive(TestInbox& in) {
    auto op = in.receive();
    co_return co_await std::move(op);
}

TEST(Inbox, ClosesOnceTheLastSenderIsGoneAndWhatWasQueuedIsTaken) {
    test::run_async([]() -> asio::awaitable<void> {
        auto in = make(8, 1024);
        {
            auto a = in->sender();
            auto b = a;  // a copy counts as a sender of its own
            EXPECT_TRUE(co_await send(a, "one"));
            EXPECT_TRUE(co_await send(b, "two"));
        }
        auto posting = in->post(7);
        EXPECT_TRUE(co_await std::move(posting));
        std::vector<std::size_t> kinds;
        for (int i = 0; i < 4; ++i) {
            const auto item = co_await receive(*in);
            kinds.push_back(item.index());
        }
        std::sort(kinds.begin(), kinds.begin() + 3);
        // Both data items and the control signal, then closed.
        EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 1, 2}));
    }());
}

TEST(Inbox, BoundsTheDataByCountAndByBytes) {
    test::run_async([]() -> asio::awaitable<void> {
        auto in = make(2, 10);
        auto s = in->sender();
        co_await send(s, "12345678");
        EXPECT_TRUE(co_await send_waits(s, "abc"));  // over the byte bound
        const auto first = co_await receive(*in);
        EXPECT_EQ(std::get<1>(first), "12345678");
        // One item larger than the bound goes in when nothing else waits.
        const std::string large(40, 'x');
        EXPECT_TRUE(co_await send(s, large.c_str()));
        const auto big = co_await receive(*in);
        EXPECT_EQ(std::get<1>(big).size(), 40u);
        // The count bound.
        co_await send(s, "a");
        co_await send(s, "b");
        EXPECT_TRUE(co_await send_waits(s, "c"));
    }());
}

TEST(Inbox, TakesAQueuedControlSignalWithoutWaitingAndLeavesTheData) {
    test::run_async([]() -> asio::awaitable<void> {
        auto in = make(8, 1024);
        auto s = in->sender();
        co_await send(s, "data");
        EXPECT_FALSE(in->try_receive_control().has_value());
        for (int c : {1, 2}) {
            auto posting = in->post(c);
            co_await std::move(posting);
        }
        EXPECT_EQ(in->try_receive_control(), 1);
        // Taking one made room: a third post does not wait.
        auto third = common::with_timeout(in->post(3), 50ms);
        EXPECT_EQ(co_await std::move(third), std::optional<bool>(true));
        EXPECT_EQ(in->try_receive_control(), 2);
        EXPECT_EQ(in->try_receive_control(), 3);
        const auto item = co_await receive(*in);
        EXPECT_EQ(std::get<1>(item), "data");
    }());
}

TEST(Inbox, TheReceiverLeavingRefusesSendersAndPostsAndWakesThem) {
    test::run_async([]() -> asio::awaitable<void> {
        auto in = make(1, 1024);
        auto s = in->sender();
        co_await send(s, "queued");
        auto ex = co_await asio::this_coro::executor;
        // A sender waiting for room is refused when the receiver leaves.
        auto pending = asio::co_spawn(ex, send(s, "late"), asio::use_awaitable);
        std::deque<std::string> left;
        auto closer = [](std::shared_ptr<TestInbox> inbox, std::deque<std::string>* out) -> asio::awaitable<void> {
            co_await common::sleep_for(20ms);
            *out = inbox->close();
        };
        asio::co_spawn(ex, closer(in, &left), asio::detached);
        EXPECT_FALSE(co_await std::move(pending));
        EXPECT_FALSE(co_await send(s, "after"));
        auto posting = in->post(1);
        EXPECT_FALSE(co_await std::move(posting));
        const auto last = co_await receive(*in);
        EXPECT_EQ(last.index(), 2u);
        // What was queued goes to the one who closed; a refused offer leaves
        // its item with the caller.
        EXPECT_EQ(left, std::deque<std::string>{"queued"});
        std::string kept = "kept";
        auto offering = s.offer(kept);
        EXPECT_FALSE(co_await std::move(offering));
        EXPECT_EQ(kept, "kept");
    }());
}

TEST(WireText, EscapesWhatCouldEndOrForgeALogLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"req-1", "req-1"},
        {"a\nINFO: forged", "a\\nINFO: forged"},
        {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"caf\xc3\xa9 \xc2\x85next", "caf\xc3\xa9 \\u0085next"},  // é stays; NEL (a C1 control) does not
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want);
}

}  // namespace
}  // namespace velmora::parts::tunnel
