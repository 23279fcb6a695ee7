// The program-channel manager against the test queue gateway.
#include "channel_manager/manager.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::channel_manager::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api_response::ChannelGrant;
using parts::cc::program_logs::LogPositions;
using test::GatewayConnection;
using test::GatewayFrame;
using test::QueueGateway;
using testing::Contains;
using testing::ContainsRegex;
using testing::HasSubstr;
using Kind = ChannelProviderErr::Kind;

// Stands in for the grant API. Tests change the grants from their own thread while the manager's
// tasks ask for them on the runtime's threads, hence the mutex.
class FakeProvider final : public ChannelApiProvider {
public:
    void set(std::optional<std::vector<ChannelGrant>> grants) {
        std::lock_guard lk(mu_);
        grants_ = std::move(grants);
    }
    asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
        // The grants are copied inside the inner block, so the mutex is released before the
        // coroutine finishes and is not held across a suspension.
        std::optional<std::vector<ChannelGrant>> out;
        {
            std::lock_guard lk(mu_);
            out = grants_;
        }
        co_return out;
    }

private:
    std::mutex mu_;
    // Empty until a test calls set(), which the manager sees as an API that returned no data. That
    // differs from an empty list of grants.
    std::optional<std::vector<ChannelGrant>> grants_;
};

// Periods short enough for several reconcile and keep-alive rounds within one test. The one-second
// connect and write timeouts bound the tests in which a peer stalls.
ChannelPeriods fast() {
    ChannelPeriods p;
    p.reconcile = 150ms;
    p.keep_alive = 100ms;
    p.unanswered_wait = 50ms;
    p.chunk_pause = 1ms;
    p.connect_timeout = 1s;
    p.write_timeout = 1s;
    return p;
}

using test::eventually;

class ChannelManagerTest : public testing::Test {
protected:
    // The settings are global to the process. Pointing the log positions at the temporary
    // directory keeps the records of one test from reaching another.
    void SetUp() override {
        ::velmora::parts::settings::update([&](auto& record) { record.log_positions_dir = tmp_ / "log_positions"; });
    }
    // The runtime stops first: the manager's tasks may still be writing log positions, and after
    // the reset they would use a different directory.
    void TearDown() override {
        rt_.stop();
        ::velmora::parts::settings::reset();
    }

    // The token holds an escaped plus sign, so that a client which decoded or rebuilt the query
    // would be noticed. For p1 the URL ends in /logs-p1?token=t%2Bp1&x=1.
    ChannelGrant grant(const std::string& program) const {
        return ChannelGrant{gw_.producer_base() + "/logs-" + program + "?token=t%2B" + program + "&x=1",
                            std::string(kProgramLogChannelPrefix) + program,
                            {"program-log-channel", program}};
    }
    // Replaces the manager built with the fast periods. The tests call it before initialize(),
    // while the old manager has no tasks running.
    void use(ChannelPeriods periods) { manager_ = ChannelManager(provider_, refresh_, periods); }

    // Runs a coroutine on the test runtime and blocks the calling thread until its result is
    // there, so that the tests read as plain sequences. A test that must look on during an
    // operation calls it from a second thread.
    template <class T>
    T run(asio::awaitable<T> op) {
        return rt_.run(std::move(op));
    }
    ChannelResult<> initialize() { return run(manager_.initialize()); }
    ChannelResult<> send(const std::string& program, std::string message,
                         std::string timestamp = "2024-05-01T10:00:00Z") {
        return run(manager_.send_program_log(program, std::move(message), std::move(timestamp)));
    }
    std::uint8_t refresh() { return run(refresh_->load()); }
    // Compares whole lines, level included; a part of a line does not match.
    bool logged(const std::string& line) const {
        const auto lines = logs_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count_logged(const std::string& line) const {
        const auto lines = logs_.lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Tells three cases apart: no record, flag set and flag clear. Comparing the result with false
    // therefore holds only if a record exists.
    std::optional<bool> tailing(const std::string& program) const {
        auto p = LogPositions::load(program);
        return p ? std::optional<bool>(p->refresh_tailing) : std::nullopt;
    }

    test::TempDir tmp_;
    QueueGateway gw_;
    // Captures from Debug upwards, because many of the checked lines, such as removals and failed
    // updates, are logged at that level.
    test::LogCapture logs_{log::Level::Debug};
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
    parts::cc_global::RefreshProgramLogs refresh_ = parts::cc_global::make_refresh_program_logs();
    // Declared after provider_ and refresh_, which its initialiser reads; members are built in the
    // order of their declaration.
    ChannelManager manager_{provider_, refresh_, fast()};
    // Last: its threads stop before anything they use goes.
    test::TestRuntime rt_;
};

TEST(ChannelProviderErrTest, DisplayAndDebugForms) {
    struct Row {
        Kind kind;
        const char* display;
        const char* debug;
    };
    const Row rows[] = {
        {Kind::WebSocketConnErr, "WebSocket connection failed: t", "WebSocketConnErr(\"t\")"},
        {Kind::UnknownWebSocketTypeReturned, "Unknown type of web socket returned: t",
         "UnknownWebSocketTypeReturned(\"t\")"},
        {Kind::CannotSendMsgErr, "Cannot send message: t", "CannotSendMsgErr(\"t\")"},
        {Kind::NoChannelFound, "No channel found for the given parameter: t", "NoChannelFound(\"t\")"},
        {Kind::NoGrants, "No channel grants: t", "NoGrants(\"t\")"},
    };
    for (const auto& r : rows) {
        const ChannelProviderErr e{r.kind, "t"};
        EXPECT_EQ(e.display(), r.display);
        EXPECT_EQ(e.debug(), r.debug);
    }
    // The debug form escapes the quotes, the newline and the backslash so that it stays on one
    // line. The display form passes the text through unchanged.
    const ChannelProviderErr quoted{Kind::NoGrants, "say \"hi\"\n\\"};
    EXPECT_EQ(quoted.debug(), R"(NoGrants("say \"hi\"\n\\"))");
    EXPECT_EQ(quoted.display(), "No channel grants: say \"hi\"\n\\");
}

TEST(ChannelTableTest, HeaderRowThenOneRowPerChannel) {
    // Even without channels the frame is complete, and no newline follows the last border.
    EXPECT_EQ(render_table({{"Channel", "Pings in flight"}}),
              "+---------+-----------------+\n"
              "| Channel | Pings in flight |\n"
              "+---------+-----------------+");
    // Each column is as wide as its widest cell plus a space on either side:
    // program-log-channel-p1 has 22 characters, so its border has 24 dashes.
    EXPECT_EQ(render_table({{"Channel", "Pings in flight"}, {"program-log-channel-p1", "2"}}),
              "+------------------------+-----------------+\n"
              "| Channel                | Pings in flight |\n"
              "+------------------------+-----------------+\n"
              "| program-log-channel-p1 | 2               |\n"
              "+------------------------+-----------------+");
}

TEST_F(ChannelManagerTest, SetUpConnectsEveryUsableGrantAndStartsItsTasks) {
    // This gateway never completes the upgrade, so a connection to it ends only through the
    // one-second connect timeout.
    QueueGateway blackhole;
    blackhole.set_upgrade(QueueGateway::Upgrade::StallUpgrade);
    ChannelGrant odd_type = grant("p2");
    // The trailing space is enough to make the type unknown: types are compared exactly, without
    // trimming.
    odd_type.channel_type.type = "program-log-channel ";
    ChannelGrant dead = grant("p3");
    dead.url = blackhole.producer_base() + "/p3?token=t";
    ChannelGrant clear = grant("p4");
    clear.url = "ws://127.0.0.1:" + std::to_string(gw_.port()) + "/ws/v2/producer/p4?token=secret";
    // The three unusable grants stand between two good ones, so p5 is connected only if a failure
    // does not end the loop.
    provider_->set(std::vector{grant("p1"), odd_type, dead, clear, grant("p5")});

    const auto started = initialize();
    ASSERT_FALSE(started);
    // Three grants fail, but the set-up returns just one error, that of the first in grant order:
    // p2, ahead of the timeout of p3 and the refused scheme of p4.
    EXPECT_EQ(started.error(), (ChannelProviderErr{Kind::UnknownWebSocketTypeReturned, "program-log-channel "}));
    // The failures do not keep the refresh from being requested, since p1 and p5 were connected.
    EXPECT_EQ(refresh(), parts::cc_global::kRefreshWanted);

    // One upgrade per usable grant, with the URL's path and query as granted;
    // the plain ws:// grant never reached the gateway.
    ASSERT_TRUE(gw_.wait_for_upgraded(2));
    const auto conns = gw_.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].target, "/ws/v2/producer/persistent/public/default/logs-p1?token=t%2Bp1&x=1");
    EXPECT_EQ(conns[1].target, "/ws/v2/producer/persistent/public/default/logs-p5?token=t%2Bp5&x=1");
    // At least one, not exactly one: p3 never enters the map, so the reconcile task may already
    // have tried it again.
    EXPECT_GE(blackhole.connections().size(), 1u);
    EXPECT_TRUE(
        logged("DEBUG: Failed to update managed channels: Unknown type of web socket returned: "
               "program-log-channel "));
    EXPECT_TRUE(
        logged("DEBUG: Failed to update managed channels: WebSocket connection failed: "
               "a program channel must use wss://"));
    EXPECT_THAT(logs_.text(), ContainsRegex("DEBUG: Failed to update managed channels: WebSocket connection "
                                            "failed: [^\n]*timed out"));
    // The URL of p4 carries token=secret, and its refusal is logged. The message must not quote
    // the URL.
    EXPECT_THAT(logs_.text(), testing::Not(HasSubstr("secret")));

    // The keep-alive runs: both channels are pinged (and answer).
    EXPECT_TRUE(gw_.wait_until([](const auto& cs) {
        return cs.size() == 2 && cs[0].count(GatewayFrame::Kind::Ping) >= 2 &&
               cs[1].count(GatewayFrame::Kind::Ping) >= 2;
    }));
    // Sends reach the program's own channel.
    EXPECT_TRUE(send("p5", "to five"));
    EXPECT_TRUE(gw_.wait_until([](const auto& cs) { return cs[1].texts().size() == 1; }));
    // The gateway numbers connections from 1 in connection(), while the list given to wait_until
    // starts at 0. So connection(1) is cs[0], the channel of p1, which must not receive the
    // message for p5.
    EXPECT_TRUE(gw_.connection(1).texts().empty());
}

TEST_F(ChannelManagerTest, AFailedSetUpStillStartsTheTasksAndTheReconcileAddsChannelsLater) {
    // With no data at all the set-up fails as a whole, yet its background tasks must be running
    // afterwards. The rest of the test depends on them alone.
    provider_->set(std::nullopt);
    const auto started = initialize();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().debug(),
              R"(NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))");
    // This wording differs from the set-up's own error above, so the line can only come from a
    // reconcile round.
    ASSERT_TRUE(eventually([&] {
        return logged("DEBUG: Failed to update managed channels: No channel grants: No channel grants found.");
    }));
    // With no channel, the keep-alive's table holds only its first row.
    EXPECT_TRUE(eventually([&] { return logged("| Channel | Pings in flight |"); }));

    // No further call is made on the manager: the next reconcile round has to pick up the new
    // grant by itself.
    provider_->set(std::vector{grant("p1")});
    ASSERT_TRUE(gw_.wait_for_upgraded(1));
    EXPECT_TRUE(eventually([&] {
        return logged("INFO: New channel with name program-log-channel-p1 discovered. Adding to managed list.");
    }));
    // The keep-alive task started with no channels, so a ping here shows that it also serves those
    // added later.
    EXPECT_TRUE(gw_.wait_until([](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Ping) >= 1; }));
    EXPECT_EQ(refresh(), parts::cc_global::kRefreshWanted);
    EXPECT_EQ(gw_.connections().size(), 1u);
}

TEST_F(ChannelManagerTest, ReconcileConnectsOnlyNamesNotInTheMap) {
    // Rounds run by the test alone: no task is started here.
    provider_->set(std::vector{grant("p1"), grant("p1")});
    // The name is repeated within one round. The second grant finds the channel that the first has
    // just added and is skipped, so one connection is made.
    ASSERT_TRUE(run(manager_.update_managed_channels()));
    EXPECT_EQ(refresh(), parts::cc_global::kRefreshWanted);
    // A known name is skipped, even under a new URL.
    ChannelGrant moved = grant("p1");
    // The name stays the same and only the URL changes. A manager that compared URLs would open a
    // connection to /elsewhere.
    moved.url = gw_.producer_base() + "/elsewhere";
    provider_->set(std::vector{moved, grant("p2")});
    ASSERT_TRUE(run(manager_.update_managed_channels()));
    ASSERT_TRUE(gw_.wait_for_upgraded(2));
    auto conns = gw_.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].path(), "/ws/v2/producer/persistent/public/default/logs-p1");
    EXPECT_EQ(conns[1].path(), "/ws/v2/producer/persistent/public/default/logs-p2");
    // The full list is compared, so a second "discovered" line for p1 would fail the test, as
    // would an additional connection error.
    EXPECT_EQ(logs_.lines(),
              (std::vector<std::string>{
                  "INFO: New channel with name program-log-channel-p1 discovered. Adding to managed list.",
                  "INFO: New channel with name program-log-channel-p2 discovered. Adding to managed list."}));

    provider_->set(std::nullopt);
    const auto none = run(manager_.update_managed_channels());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "No channel grants: No channel grants found.");

    // The set-up connects a repeated name twice and keeps the second: the
    // first connection ends without a Close frame.
    ChannelManager other(provider_, refresh_, fast());
    provider_->set(std::vector{grant("p3"), grant("p3")});
    ASSERT_TRUE(run(other.initialize()));
    // The connections are counted across both managers: cs[0] and cs[1] are p1 and p2 from the
    // rounds above, cs[2] is the first p3, which gets dropped, and cs[3] is the one that is kept.
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return cs.size() == 4 && !cs[2].open; }));
    EXPECT_EQ(gw_.connection(3).count(GatewayFrame::Kind::Close), 0u);
    ASSERT_TRUE(run(other.send_program_log("p3", "x", "2024-05-01T10:00:00Z")));
    // The message must arrive on cs[3], which shows that the map holds the second connection for
    // the repeated name.
    EXPECT_TRUE(gw_.wait_until([](const auto& cs) { return cs[3].texts().size() == 1; }));
}

TEST_F(ChannelManagerTest, AnUnansweredChannelIsDroppedAfterThreePingsAndConnectedAgain) {
    // Set before the channel is connected, so that not even its first ping is answered.
    gw_.set_answer_pings(false);
    provider_->set(std::vector{grant("p1")});
    ASSERT_TRUE(initialize());
    const std::string removal = "DEBUG: Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it.";
    ASSERT_TRUE(eventually([&] { return logged(removal); })) << logs_.text();

    // Closed without a Close frame, after three empty pings.
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return !cs[0].open; }));
    const auto first = gw_.connection(1);
    EXPECT_EQ(first.count(GatewayFrame::Kind::Close), 0u);
    // Three frames in all, so no fourth ping was sent before the channel was dropped.
    EXPECT_EQ(first.frames.size(), 3u);
    for (const auto& f : first.frames) {
        EXPECT_EQ(f.kind, GatewayFrame::Kind::Ping);
        EXPECT_EQ(f.data, "");
    }
    // The second and third pings each found one unanswered: the position is
    // held until the channel answers.
    const auto lines = logs_.lines();
    const auto at = std::find(lines.begin(), lines.end(), removal);
    // Counts only up to the removal. The channel is soon connected again and still gets no pongs,
    // so later sweeps would add more of these lines.
    EXPECT_EQ(std::count(lines.begin(), at, "DEBUG: Instructed to re-position the logs for program_id p1"), 2);
    // Removing the channel does not clear the flag in the stored record; only an answer from the
    // queue does that.
    EXPECT_EQ(tailing("p1"), true);

    // Still granted: connected again by the reconcile task.
    ASSERT_TRUE(gw_.wait_for_upgraded(2));
    // The whole target is compared, query included, so the reconnect uses the granted URL again
    // unchanged.
    EXPECT_EQ(gw_.connection(2).target, first.target);
}

TEST_F(ChannelManagerTest, FramesFromTheQueueKeepTheChannelAndReceiptsClearTheHold) {
    provider_->set(std::vector{grant("p1")});
    ASSERT_TRUE(initialize());
    // The flag is set by hand, so that its clearing further down can only be the effect of the
    // receipt.
    ASSERT_TRUE(parts::cc::program_logs::change_log_positions("p1", [](LogPositions& r) { r.refresh_tailing = true; }));

    ASSERT_TRUE(send("p1", "hello\n", "2024-05-01T10:00:00.5Z"));
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return cs[0].texts().size() == 1; }));
    const auto frame = common::json::parse_strict(gw_.connection(1).texts()[0]);
    ASSERT_TRUE(frame);
    // The frame is an object whose sole key is "payload", holding the base64 form of the actual
    // log entry.
    ASSERT_EQ(frame->size(), 1u);
    const auto body =
        common::base64::decode_to_string((*frame)["payload"].get<std::string>(), common::base64::kStandard);
    ASSERT_TRUE(body);
    // createdAt is in nanoseconds since 1970: 10:00:00 on that day is 1714557600 seconds, and the
    // half second adds 500000000. The body keeps its final newline, while the log line checked
    // below shows the text without it.
    EXPECT_EQ(*body, R"({"body":"hello\n","createdAt":1714557600500000000})");
    // The gateway's receipt arrives as a text frame.
    EXPECT_TRUE(eventually([&] { return tailing("p1") == false; }));
    EXPECT_TRUE(logged("DEBUG: sent PROGRAM_LOG: hello"));

    // A binary frame is not something the manager handles. It is logged, and the checks at the end
    // show that the channel stays open all the same.
    gw_.send_binary(1, "??");
    EXPECT_TRUE(eventually(
        [&] { return logged("DEBUG: Unsupported message type received on channel program-log-channel-p1."); }));

    // Pongs answer every ping: sweep after sweep, the channel stays.
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Ping) >= 5; }));
    EXPECT_THAT(logs_.text(), testing::Not(HasSubstr("Removing it")));
    // The count is 0 or 1 depending on whether the latest pong had arrived when the table was
    // drawn. It must not climb, since three unanswered pings end a channel.
    EXPECT_THAT(logs_.text(), ContainsRegex("\n\\| program-log-channel-p1 \\| [01] +\\|\n"));
    EXPECT_EQ(gw_.connections().size(), 1u);
    EXPECT_TRUE(gw_.connection(1).open);
}

TEST_F(ChannelManagerTest, ABatchGoesOutInOrderInChunksOfAHundred) {
    auto periods = fast();
    // The pause is made long enough for the test to look at the gateway between two chunks; with
    // the 1 ms of fast() the chunks would run together. The one-hour keep-alive leaves pings out
    // of the picture.
    periods.chunk_pause = 400ms;
    periods.keep_alive = 1h;
    use(periods);
    provider_->set(std::vector{grant("p1")});
    ASSERT_TRUE(initialize());
    std::vector<std::string> frames;
    for (int i = 0; i < 250; ++i) frames.push_back("frame-" + std::to_string(i));

    // The 250 frames go out as 100, 100 and 50 with pauses between them. run() blocks until the
    // batch is through, so it needs its own thread while this one watches.
    auto done = std::async(std::launch::async, [&] { return run(manager_.send_program_batch_logs("p1", frames)); });
    // Each chunk arrives whole; the next one only after the pause.
    const auto texts = [&] { return gw_.connection(1).texts().size(); };
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return cs[0].texts().size() >= 100; }));
    // Reaching 100 is awaited above, and the exact count is checked within the 400 ms pause: a
    // larger number would mean that the chunk ran on.
    EXPECT_EQ(texts(), 100u);
    ASSERT_TRUE(gw_.wait_until([](const auto& cs) { return cs[0].texts().size() >= 200; }));
    EXPECT_EQ(texts(), 200u);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(gw_.connection(1).texts(), frames);
    // One line for the whole batch, not one for each chunk.
    EXPECT_EQ(count_logged("DEBUG: Sent 250 logs for batching."), 1u);
}

TEST_F(ChannelManagerTest, SendsForAProgramWithoutAChannel) {
    provider_->set(std::vector{grant("p1")});
    ASSERT_TRUE(initialize());
    // The error names the program as it was passed in, without the channel prefix.
    const auto one = send("p9", "lost", "1970-01-01T00:02:00Z");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().display(), "No channel found for the given parameter: p9");
    // The line's time, less a minute, becomes the program's position.
    EXPECT_EQ(LogPositions::load("p9")->get_timestamp("p9"), "60000000");

    const auto batch = run(manager_.send_program_batch_logs("p9", {"a"}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), (ChannelProviderErr{Kind::NoChannelFound, "p9"}));
    // Neither the single line nor the batch may end up on the channel of another program.
    EXPECT_TRUE(gw_.connection(1).texts().empty());
}

TEST_F(ChannelManagerTest, AStalledPeerHoldsOtherSendsForOneWriteDeadlineAtMost) {
    auto periods = fast();
    // Pings are kept out, because the stalled p1 would not answer them and could be removed as
    // unresponsive before its write times out.
    periods.keep_alive = 1h;
    use(periods);
    provider_->set(std::vector{grant("p1"), grant("p2")});
    ASSERT_TRUE(initialize());
    // The connection must exist before its reads can be stalled; number 1 is p1, the first grant.
    ASSERT_TRUE(gw_.wait_for_upgraded(2));
    gw_.stall_reads(1);
    // Far more than the loopback buffers hold: the write cannot finish.
    auto stuck = std::async(std::launch::async,
                            [&] { return send("p1", std::string(8 * 1024 * 1024, 'a'), "1970-01-01T00:02:00Z"); });
    std::this_thread::sleep_for(300ms);  // the stuck send holds the channel map by now
    // This send has to wait for the map until the write to p1 gives up after the one-second write
    // timeout. It must then succeed, not inherit the failure.
    EXPECT_TRUE(send("p2", "still flowing"));
    const auto failed = stuck.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::CannotSendMsgErr);
    // The reason must be the deadline, not a closed connection, since the gateway merely stops
    // reading.
    EXPECT_THAT(failed.error().text, HasSubstr("timed out"));
    EXPECT_TRUE(gw_.wait_until([](const auto& cs) { return cs[1].texts().size() == 1; }));
    // A failed write moves the position just as a missing channel does: 120 seconds less one
    // minute gives 60000000.
    EXPECT_EQ(LogPositions::load("p1")->get_timestamp("p1"), "60000000");
}

}  // namespace
}  // namespace velmora::channel_manager::manager
