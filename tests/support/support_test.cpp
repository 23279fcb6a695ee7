// The test helpers' own guarantees: a run that never ends fails its test with
// a message instead of hanging it, and the log capture can be read while
// other threads log.
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr log::Target kLog{"velmora::test"};

// The timer takes the executor of whichever context runs the coroutine, so the same helper works
// under run_async and TestRuntime.
asio::awaitable<int> after(std::chrono::steady_clock::duration wait, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

TEST(RunDeadline, AnOperationPastItsDeadlineFailsTheCallWithAMessage) {
    // The 10 s is only an upper bound: the call returns once the 1 ms timer has fired.
    EXPECT_EQ(run_async(after(1ms, 7), 10s), 7);
    EXPECT_THAT([] { run_async(after(1h, 7), 50ms); },
                testing::ThrowsMessage<std::runtime_error>("run_async: the operation did not finish within 50 ms"));

    // The run that succeeds has to come first, because a missed deadline stops this runtime for
    // good.
    TestRuntime rt;
    EXPECT_EQ(rt.run(after(1ms, 8), 10s), 8);
    EXPECT_THAT(
        [&] { rt.run(after(1h, 8), 50ms); },
        testing::ThrowsMessage<std::runtime_error>("TestRuntime::run: the operation did not finish within 50 ms"));
}

TEST(LogCapture, ReadsWhileOtherThreadsWrite) {
    constexpr int kWriters = 4, kRecords = 2000;
    // In place before the first writer starts, so that the exact count below can hold.
    LogCapture logs(log::Level::Info);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kRecords; ++i) kLog.info("record {} of writer {}", i, w);
        });
    // Joining happens on a thread of its own, which leaves this one free to call lines() for as
    // long as records are being written.
    std::atomic<bool> written = false;
    std::thread joiner([&] {
        for (auto& t : writers) t.join();
        written = true;
    });
    while (!written) (void)logs.lines();
    joiner.join();
    // Read after all writers have ended: 4 writers with 2000 records each make 8000 lines.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), std::size_t{kWriters * kRecords});
    // The pattern must match the whole line, so two records run together or one cut short would
    // fail. Writers are numbered 0 to 3, hence the single digit.
    for (const auto& l : lines) EXPECT_THAT(l, testing::MatchesRegex("INFO: record [0-9]+ of writer [0-9]")) << l;
    logs.clear();
    EXPECT_EQ(logs.text(), "");
}

}  // namespace
}  // namespace velmora::test
