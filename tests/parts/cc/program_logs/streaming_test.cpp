// Following a container's log: which lines are kept, how they are batched, and
// how the stream survives errors, restarts of the container and a stop.
#include "parts/cc/program_logs/streaming.hpp"

#include "common/async.hpp"
#include "common/base64.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/deploy/docker/manager.hpp"
#include "support/docker_test.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"
#include "support/unix_http_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace velmora::parts::cc::program_logs {
namespace {

using namespace std::chrono_literals;
using deploy::docker::LogOutput;
using deploy::docker::LogSource;
using testing::ElementsAre;

TEST(ProcessLogsTest, KeepsOutputLinesLaterThanThePositionAsPayloadFrames) {
    const std::string at = "2026-03-01T10:00:00.000001500Z";
    const auto position = common::parse_rfc3339(at);
    struct Row {
        const char* name;
        LogOutput item;
        std::optional<common::UtcInstant> position;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"stdout", {LogSource::StdOut, at + " hello world\n"}, std::nullopt, true},
        {"stderr", {LogSource::StdErr, at + " oops\n"}, std::nullopt, true},
        {"stdin", {LogSource::StdIn, at + " typed\n"}, std::nullopt, false},
        {"terminal output", {LogSource::Console, at + " raw\r\n"}, std::nullopt, false},
        {"no blank", {LogSource::StdOut, at}, std::nullopt, false},
        {"time unreadable", {LogSource::StdOut, "yesterday hello\n"}, std::nullopt, false},
        {"at the position", {LogSource::StdOut, at + " same\n"}, position, false},
        {"one nanosecond later", {LogSource::StdOut, "2026-03-01T10:00:00.000001501Z later\n"}, position, true},
        {"earlier, other offset", {LogSource::StdOut, "2026-03-01T11:00:00+01:00 early\n"}, position, false},
        {"later, other offset", {LogSource::StdOut, "2026-03-01T11:00:01+01:00 late\n"}, position, true},
    };
    for (const auto& row : rows) {
        const auto entry = process_logs("p", row.item, row.position);
        EXPECT_EQ(entry.has_value(), row.kept) << row.name;
    }

    // The frame carries the message, newline included, and the time in
    // nanoseconds; invalid UTF-8 is replaced.
    const auto entry = process_logs("p", {LogSource::StdOut, at + " caf\xC3\xA9 \xFF\n"}, std::nullopt);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->message, "caf\xC3\xA9 \xEF\xBF\xBD\n");
    EXPECT_EQ(entry->instant, *position);
    const auto frame = common::json::parse_strict(entry->frame);
    ASSERT_TRUE(frame);
    const auto inner =
        common::base64::decode_to_string(frame->at("payload").get<std::string>(), common::base64::kStandard);
    ASSERT_TRUE(inner);
    EXPECT_EQ(*inner, R"({"body":"café )"
                      "\xEF\xBF\xBD"
                      R"(\n","createdAt":1772359200000001500})");
}

// Records what a log task would send, and whether the channel takes it.
class RecordingSink {
public:
    BatchSink sink() {
        return [this](std::vector<BatchEntry> batch) -> boost::asio::awaitable<bool> {
            std::chrono::milliseconds pace;
            {
                std::lock_guard lk(mu_);
                pace = pace_;
            }
            // A channel that takes a batch this often at most.
            co_await common::sleep_for(pace);
            std::lock_guard lk(mu_);
            std::vector<std::string> messages;
            for (auto& e : batch) messages.push_back(e.message);
            batches_.push_back(std::move(messages));
            co_return accept_;
        };
    }
    std::vector<std::vector<std::string>> batches() const {
        std::lock_guard lk(mu_);
        return batches_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> all;
        for (const auto& b : batches())
            for (const auto& m : b) all.push_back(m);
        return all;
    }
    void accept(bool yes) {
        std::lock_guard lk(mu_);
        accept_ = yes;
    }
    void pace(std::chrono::milliseconds per_batch) {
        std::lock_guard lk(mu_);
        pace_ = per_batch;
    }
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout = 15s) const {
        return test::eventually([&] { return messages().size() >= n; }, timeout);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> batches_;
    bool accept_ = true;
    std::chrono::milliseconds pace_{0};
};

StreamPeriods fast() {
    StreamPeriods p;
    p.idle_flush = 300ms;
    p.backtrack_wait = 10ms;
    p.batch_pause = 0ms;
    p.resume_check = 50ms;
    p.error_pause = 50ms;
    p.drain_quiet = 100ms;
    return p;
}

class TailLogsTest : public test::DockerTest {
protected:
    void TearDown() override {
        stop_->set(true);
        if (running_) {
            (void)run_.get();
        }
        rt_.stop();
        test::DockerTest::TearDown();
    }
    // Follows `name` on the test runtime until the stop signal.
    void follow(const std::string& name) {
        running_ = true;
        run_ = std::async(std::launch::async,
                          [this, name] { rt_.run(tail_logs(name, docker_, sink_.sink(), stop_, fast())); });
    }
    std::optional<std::int64_t> position(const std::string& n) {
        auto positions = LogPositions::load(n);
        return positions ? positions->get_position_micros(n) : std::nullopt;
    }

    RecordingSink sink_;
    StopSignal stop_ = make_stop_signal();
    test::TestRuntime rt_;
    bool running_ = false;
    std::future<void> run_;
};

TEST_F(TailLogsTest, SendsTheWholeLogInBatchesOfAHundredAndStoresThePositionOfTheLastLineSent) {
    const auto n = make("many",
                        {"sh", "-c",
                         "i=1; while [ $i -le 250 ]; do echo line$i; i=$((i+1)); done; "
                         "trap 'exit 0' TERM; while true; do sleep 0.1; done"},
                        true);
    follow(n);
    ASSERT_TRUE(sink_.wait_for_messages(250));
    const auto batches = sink_.batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(batches[1].size(), 100u);
    EXPECT_EQ(batches[2].size(), 50u);
    EXPECT_EQ(batches[0][0], "line1\n");
    EXPECT_EQ(batches[2][49], "line250\n");
    // The stored position is the last line's time less a minute.
    const auto at = position(n);
    ASSERT_TRUE(at);
    EXPECT_LT(*at, common::unix_micros(common::utc_now()) - 59'000'000);
    EXPECT_GT(*at, common::unix_micros(common::utc_now()) - 120'000'000);
}

TEST_F(TailLogsTest, APositionIsStoredOnlyForWrittenBatchesAndNotWhileTheChannelLagsBehind) {
    const auto n = make("quiet",
                        {"sh", "-c",
                         "echo one; sleep 1; echo two; trap 'exit 0' TERM; "
                         "while true; do sleep 0.1; done"},
                        true);
    // No channel takes the first batch: the position stays where it was.
    sink_.accept(false);
    follow(n);
    ASSERT_TRUE(sink_.wait_for_messages(1));
    EXPECT_EQ(position(n), std::nullopt);
    // A lagging channel: the second batch is written but the position stays.
    LogPositions lagging;
    lagging.refresh_tailing = true;
    ASSERT_TRUE(lagging.save(n));
    sink_.accept(true);
    ASSERT_TRUE(sink_.wait_for_messages(2));
    EXPECT_EQ(position(n), std::nullopt);
    EXPECT_THAT(sink_.messages(), ElementsAre("one\n", "two\n"));
}

TEST_F(TailLogsTest, AContainerThatStopsAndStartsAgainIsFollowedAgainWithoutResendingItsFirstRun) {
    // Each run prints its number: the container keeps its files across runs.
    const auto n = make("again",
                        {"sh", "-c",
                         "n=$(($(cat /runs 2>/dev/null || echo 0) + 1)); echo $n > /runs; "
                         "echo run$n; sleep 0.2"},
                        true);
    follow(n);
    ASSERT_TRUE(sink_.wait_for_messages(1));
    // Let the stream end with the container, then start it again.
    while (state_of(n) == "running") std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(test::run_async(docker_.start_container(n)));
    // A resent first run would come before the second run's line, which the
    // stream gives in order.
    ASSERT_TRUE(test::eventually([&] {
        const auto got = sink_.messages();
        return std::find(got.begin(), got.end(), "run2\n") != got.end();
    })) << testing::PrintToString(sink_.messages());
    EXPECT_THAT(sink_.messages(), ElementsAre("run1\n", "run2\n"));
}

// The boot race (the agent before the daemon's restart of its containers)
// and a crash loop: a container that is not running when its follower starts
// is followed once it runs. A container that does not exist ends the task.
TEST_F(TailLogsTest, AContainerNotRunningYetIsFollowedOnceItRunsAndAMissingOneEndsTheTask) {
    test::run_async(tail_logs(name("missing"), docker_, sink_.sink(), stop_, fast()));
    const auto n = make("later", {"sh", "-c", "echo first; trap 'exit 0' TERM; while true; do sleep 0.1; done"}, false);
    follow(n);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink_.batches().empty());
    ASSERT_TRUE(test::run_async(docker_.start_container(n)));
    ASSERT_TRUE(sink_.wait_for_messages(1));
    EXPECT_THAT(sink_.messages(), ElementsAre("first\n"));
}

TEST_F(TailLogsTest, AContainerWithATerminalSendsNothing) {
    const auto tty =
        make("tty", {"sh", "-c", "echo raw; trap 'exit 0' TERM; while true; do sleep 0.1; done"}, true, true);
    follow(tty);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(sink_.batches().empty());
}

// Followers are replaced on every refresh (a deployment, a channel that
// reconnects, a container that restarts): each sends only lines later than
// the last one sent, so that across them every line goes exactly once.
TEST_F(TailLogsTest, ARestartedFollowerSendsOnlyLinesLaterThanTheLastOneSent) {
    const auto n = make("ticks",
                        {"sh", "-c",
                         "trap 'exit 0' TERM; i=1; while true; do echo tick$i; i=$((i+1)); "
                         "sleep 0.05; done"},
                        true);
    for (int round = 0; round < 3; ++round) {
        const auto before = sink_.messages().size();
        auto stop = make_stop_signal();
        auto run = std::async(std::launch::async, [&] { rt_.run(tail_logs(n, docker_, sink_.sink(), stop, fast())); });
        ASSERT_TRUE(sink_.wait_for_messages(before + 5));
        stop->set(true);
        run.get();
    }
    const auto messages = sink_.messages();
    for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i], fmt::format("tick{}\n", i + 1)) << i;
}

// A program that prints far faster than its channel takes lines: before its
// container is stopped or removed, its follower sends what it has printed.
// (The supervisor then ends the follower, as on the refresh that follows.)
TEST_F(TailLogsTest, AStopOrARemovalFirstSendsEverythingTheProgramPrinted) {
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "remove" : "stop");
        RecordingSink sink;
        sink.pace(100ms);
        const auto n = make(remove ? "removed" : "stopped",
                            {"sh", "-c",
                             "i=1; while [ $i -le 3000 ]; do echo line$i; i=$((i+1)); done; "
                             "trap 'exit 0' TERM; while true; do sleep 0.1; done"},
                            true);
        auto stop = make_stop_signal();
        auto run = std::async(std::launch::async, [&] { rt_.run(tail_logs(n, docker_, sink.sink(), stop, fast())); });
        ASSERT_TRUE(sink.wait_for_messages(200));
        const deploy::docker::DockerManager manager(docker_, {}, 10ms);
        if (remove) {
            ASSERT_TRUE(test::run_async(manager.remove_container(n)));
        } else {
            ASSERT_TRUE(test::run_async(manager.stop_container(n)));
        }
        stop->set(true);
        run.get();
        const auto messages = sink.messages();
        ASSERT_EQ(messages.size(), 3000u);
        EXPECT_EQ(messages.back(), "line3000\n");
    }
}

// The count is no multiple of a batch: the last lines reach the follower
// without a full batch's worth behind them, and are counted all the same.
TEST_F(TailLogsTest, WhatADrainCannotSendInItsTimeIsCountedAndLoggedOnce) {
    sink_.pace(200ms);
    const auto n = make("behind",
                        {"sh", "-c",
                         "i=1; while [ $i -le 3050 ]; do echo line$i; i=$((i+1)); done; "
                         "trap 'exit 0' TERM; while true; do sleep 0.1; done"},
                        true);
    follow(n);
    ASSERT_TRUE(sink_.wait_for_messages(200));
    test::LogCapture logs(log::Level::Warn);
    test::run_async(drain_program_logs(n, 600ms));
    stop_->set(true);
    run_.get();
    running_ = false;
    const auto sent = sink_.messages().size();
    ASSERT_LT(sent, 3050u);
    EXPECT_THAT(logs.lines(), ElementsAre(fmt::format(
                                  "WARN: {} log lines of program {} were not sent before its container was removed",
                                  3050 - sent, n)));
}

// A daemon whose followed stream goes quiet for longer than a drain's silence
// while lines printed before the drain are still to come (a busy daemon): the
// drain asks the daemon for what it holds rather than trusting the silence,
// and ends only once those lines are sent.
TEST(DrainAgainstABusyDaemon, DoesNotEndOnASilenceWhileTheDaemonStillHoldsItsLines) {
    const test::TempDir dir;
    const auto sock = dir.path() / "d.sock";
    const std::string id = "drain-busy-" + std::to_string(::getpid());
    // Standard output frames of the multiplexed stream.
    const auto line = [](int i) {
        const auto text = fmt::format("2026-01-01T00:00:0{}.000000001Z line{}\n", i, i);
        return std::string("\x01\0\0\0\0\0\0", 7) + static_cast<char>(text.size()) + text;
    };
    const auto chunk = [](const std::string& piece) { return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece); };
    const std::string stream_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    test::UnixHttpPeer daemon(sock, [&](const std::string& request) -> test::UnixHttpPeer::Reply {
        const auto first = request.substr(0, request.find("\r\n"));
        if (first == "GET /_ping HTTP/1.1") return {test::http_answer(200, "OK", {{"Api-Version", "1.41"}})};
        if (first.starts_with("GET /v1.41/containers/" + id + "/json "))
            return {test::http_answer(
                200, R"({"Id":"c1","Name":"/)" + id + R"(","State":{"Status":"running","Running":true}})")};
        if (first.starts_with("GET /v1.41/containers/" + id + "/logs?follow=true")) {
            // Two lines at once; the other three only after a long silence.
            test::UnixHttpPeer::Reply r{stream_head + chunk(line(1) + line(2))};
            r.close = false;
            r.later = chunk(line(3) + line(4) + line(5));
            r.delay = 2500ms;
            return r;
        }
        if (first.starts_with("GET /v1.41/containers/" + id + "/logs?follow=false"))
            return {test::http_answer(200, line(1) + line(2) + line(3) + line(4) + line(5),
                                      {{"Content-Type", "application/vnd.docker.multiplexed-stream"}})};
        return {test::http_answer(404, R"({"message":"page not found"})")};
    });
    const auto docker = deploy::docker::Client::connect_with_socket(sock.string(), 10s);

    RecordingSink sink;
    auto stop = make_stop_signal();
    test::TestRuntime rt;
    auto periods = fast();
    periods.idle_flush = 200ms;
    auto run = std::async(std::launch::async, [&] { rt.run(tail_logs(id, docker, sink.sink(), stop, periods)); });
    const bool started = sink.wait_for_messages(2, 5s);
    if (!started) {
        stop->set(true);
        run.get();
        std::string asked;
        for (const auto& r : daemon.requests()) asked += r.substr(0, r.find("\r\n")) + "\n";
        FAIL() << asked;
    }
    test::run_async(drain_program_logs(id, 20s));
    EXPECT_THAT(sink.messages(), ElementsAre("line1\n", "line2\n", "line3\n", "line4\n", "line5\n"));
    stop->set(true);
    run.get();
}

TEST_F(TailLogsTest, AStopEndsTheTaskBetweenSends) {
    const auto n = make("stop", idle_command(), true);
    follow(n);
    std::this_thread::sleep_for(100ms);
    stop_->set(true);
    EXPECT_EQ(run_.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs
