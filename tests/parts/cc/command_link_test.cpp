#include "parts/cc/cc_handler/command_link.hpp"
#include "parts/cc/dispatcher.hpp"

#include "common/async.hpp"
#include "common/channel.hpp"
#include "parts/api/authorize.hpp"
#include "parts/config.hpp"
#include "support/base64.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using channel_manager::manager::ChannelManagerHandle;
using test::GatewayConnection;
using test::GatewayFrame;
using test::QueueGateway;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

// Short periods with the link's proportions: pings slower than the turns.
CommandLinkPeriods fast() {
    CommandLinkPeriods p;
    p.ping = 150ms;
    p.connector_turn = 40ms;
    p.receiver_pause = 5ms;
    p.frame_wait = 20ms;
    p.autonomous_recheck = 10ms;
    p.connect_timeout = 5s;
    return p;
}

// The link's own proportions (the connector pauses as long as the watchdog
// does), ten times faster.
CommandLinkPeriods scaled() {
    auto p = fast();
    p.ping = p.connector_turn = 200ms;
    p.receiver_pause = 10ms;
    p.frame_wait = 5ms;
    return p;
}

using test::b64;

class CommandLinkTest : public testing::Test {
protected:
    // A token that form encoding must change.
    static constexpr const char* kToken = "tok+en/with=&odd chars";

    void SetUp() override {
        auth_.set_grant(std::string(R"({"commandAndControlChannel":{"channel":"cc-channel","token":")") + kToken +
                        R"("},"solvaneTunnel":{"consumerToken":"c","producerToken":"p"}})");
    }
    void TearDown() override { rt_.stop(); }

    void start(CommandLinkPeriods periods = fast()) {
        Dispatcher dispatch = [this](Command command) { return record_dispatch(std::move(command)); };
        start_with(std::move(dispatch), periods);
    }
    void start_with(Dispatcher dispatch, CommandLinkPeriods periods = fast()) {
        rt_.run(start_vorn_worker_loop(mode_, config_, std::move(dispatch), periods));
    }
    void set_mode(std::uint8_t m) { rt_.run(mode_->store(m)); }

    // A command as the test's dispatcher records it: its type and data, or
    // its form.
    static std::string described(const Command& command) {
        switch (command.form) {
            case Command::Form::Malformed:
                return "(malformed)";
            case Command::Form::Untyped:
                return "(untyped)";
            case Command::Form::Typed:
                break;
        }
        return command.data.is_null() ? command.type : command.type + " " + command.data.dump();
    }

    // The test's dispatcher: records each command; "test:*" types act on the
    // connection while the command is handled.
    asio::awaitable<void> record_dispatch(Command command) {
        const std::string payload = described(command);
        if (payload.find("test:close-first") != std::string::npos) {
            // The gateway closes the connection while the command runs.
            gateway_.send_close(1, "going away");
            while (gateway_.connection(1).open) co_await common::sleep_for(5ms);
        }
        if (payload.find("test:slow") != std::string::npos) co_await common::sleep_for(100ms);
        if (payload.find("test:hold") != std::string::npos) {
            // Runs until the test lets it go.
            holding_ = true;
            co_await release_.wait_for([](bool go) { return go; });
        }
        std::lock_guard lk(mu_);
        dispatched_.push_back(payload);
        acked_while_handled_ = acked_while_handled_ || !gateway_.connection(1).acked_ids().empty();
    }
    std::vector<std::string> dispatched() {
        std::lock_guard lk(mu_);
        return dispatched_;
    }

    bool wait_for_ack(std::size_t conn, const std::string& id) {
        return gateway_.wait_until([&](const auto& cs) {
            if (cs.size() < conn) return false;
            const auto ids = cs[conn - 1].acked_ids();
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    }
    // Waits for a log line that starts with `prefix`.
    bool wait_for_log_starting(const std::string& prefix) {
        return log_.wait_until([&](const auto& lines) {
            return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        });
    }
    std::size_t authentications() const { return cloud_.requests_to("/agent/authenticate").size(); }
    // A consumer connection's subscription name, from its path.
    static std::string subscription(const GatewayConnection& c) { return c.path().substr(c.path().rfind('/') + 1); }

    test::FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    QueueGateway gateway_;
    test::TempDir dir_;
    const config::ConfigSource config_ = test::use_config(
        dir_, {{"api_base_url", cloud_.base_url()}, {"queue_consumer_base_url", gateway_.consumer_base()}});
    test::LogCapture log_{log::Level::Info};
    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    cc_global::RefreshProgramLogs refresh_ = cc_global::make_refresh_program_logs();
    ChannelManagerHandle channels_ = channel_manager::manager::make_channel_manager_handle(
        channel_manager::manager::ChannelManager(nullptr, cc_global::make_refresh_program_logs()));
    std::mutex mu_;
    std::vector<std::string> dispatched_;
    bool acked_while_handled_ = false;
    std::atomic<bool> holding_{false};
    common::Watch<bool> release_{false};
    test::TestRuntime rt_;
};

TEST_F(CommandLinkTest, ConnectsWithTheExactQueryAndANewSubscriptionEachTime) {
    gateway_.set_answer_pings(false);  // every connection is dropped after its fourth ping
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(3)) << log_.text();

    const auto conns = gateway_.connections();
    std::set<std::string> names;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = conns[i];
        EXPECT_THAT(c.path(), MatchesRegex("/ws/v2/consumer/persistent/public/default/cc-channel/[A-Za-z0-9]{10}"));
        EXPECT_EQ(c.query(), "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok%2Ben%2Fwith%3D%26odd+chars");
        EXPECT_FALSE(c.header("User-Agent"));
        names.insert(subscription(c));
    }
    EXPECT_EQ(names.size(), 3u);
    // Each connection authenticated afresh.
    EXPECT_GE(authentications(), 3u);
    EXPECT_TRUE(
        log_.wait_for("INFO: Connecting to command and control channel cc-channel at " + gateway_.consumer_base()));
    EXPECT_GE(log_.count("INFO: Reconnecting"), 3u);
    EXPECT_TRUE(log_.wait_for("INFO: Websocket connection created successfully", 3));
    EXPECT_THAT(log_.text(), testing::Not(HasSubstr("odd")));
}

// Over the wire: a command is handed to the dispatcher and acknowledged once
// handled, a removal is handled without an acknowledgement, and a frame whose
// payload cannot be read is logged while the link reads on. (What the link
// makes of each form of frame: message_envelope_test.cpp.)
TEST_F(CommandLinkTest, DispatchesAndAcknowledgesByPayload) {
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(1)) << log_.text();

    const std::string overview = R"({"type":"request:program-overview"})";
    const std::string remove = R"({"type":"request:remove-program","data":{"programId":"p"}})";
    gateway_.send_text(1, R"({"messageId":"m0","payload":"@@@@"})");
    gateway_.push(1, remove, "m1");
    gateway_.push(1, overview, "m2");
    ASSERT_TRUE(wait_for_ack(1, "m2")) << log_.text();

    EXPECT_EQ(dispatched(),
              (std::vector<std::string>{R"(request:remove-program {"programId":"p"})", "request:program-overview"}));
    EXPECT_THAT(gateway_.connection(1).acked_ids(), ElementsAre("m2"));
    // The acknowledgement's exact form, and its line once it is on the wire.
    EXPECT_EQ(gateway_.connection(1).texts().front(), R"({"ack":true,"messageId":"m2"})");
    EXPECT_TRUE(log_.wait_for("INFO: Sent ACK for message")) << log_.text();
    EXPECT_EQ(log_.count("INFO: Error: Message envelope base64 decode error: invalid byte 64 at offset 0"), 1u);
    EXPECT_EQ(log_.count("INFO: Sent ACK for message"), 1u);
    EXPECT_EQ(gateway_.connections().size(), 1u);
}

// The agent's own dispatcher behind the link: each bad command gets its line
// (or none) and its acknowledgement by the link's rule, and the next command
// is handled as usual.
TEST_F(CommandLinkTest, TheDispatcherAnswersEachBadCommandAndGoesOn) {
    set_mode(cc_global::kOnline);
    const CommandHandles handles{channels_, refresh_, deploy::docker::Client::connect_with_local_defaults(), config_,
                                 deploy::build_report::BuildReports(config_)};
    start_with([handles](Command command) { return dispatch_command(std::move(command), handles); });
    ASSERT_TRUE(gateway_.wait_for_upgraded(1)) << log_.text();

    const std::string unreadable_start =
        "ERROR: Got an advisory to start a program but could not deserialize the request.";
    const std::string unsupported = "ERROR: A message with an unsupported type arrived.";
    struct Row {
        std::string payload;
        std::string line;  // empty: none
        bool acked;
    };
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::vector<Row> rows = {
        {"not json at all", "ERROR: A malformed message arrived.", false},
        {R"({"type":"request:program-overview","type":"x"})", "ERROR: A malformed message arrived.", false},
        {R"({"data":{"programId":"p"}})", "", false},
        {R"({"type":7})", "", false},
        {R"(["request:start-program"])", "", false},
        {"42", "", false},
        {R"({"type":"Deploy:Advise","data":{}})", unsupported, true},
        {R"({"type":"wireguard:get-latest-config"})", unsupported, true},
        {R"({"type":"request:start-program"})", unreadable_start, true},
        {R"({"type":"request:start-program","data":null})", unreadable_start, true},
        {R"({"type":"request:start-program","data":["a","b"]})", unreadable_start, true},
        {R"({"type":"request:start-program","data":[]})", unreadable_start, true},
        {R"({"type":"request:start-program","data":[7]})", unreadable_start, true},
        {R"({"type":"request:start-program","data":"p"})", unreadable_start, true},
        {R"({"type":"request:start-program","data":12})", unreadable_start, true},
        {R"({"type":"request:start-program","data":{"programId":"../../etc/x"}})", unreadable_start, true},
        {R"({"type":"request:stop-program","data":{"id":"p"}})",
         "ERROR: Got an advisory to stop a program but could not deserialize the request.", true},
        {R"({"type":"request:remove-program","data":{"programId":3}})",
         "ERROR: Got an advisory to remove a docker program but could not deserialize the request.", false},
        {R"({"type":"deploy:advise","data":{"programId":"p"}})",
         "ERROR: Got an advisory to start deployment but could not deserialize the request.", true},
        // Nested deeper than any record the agent reads: refused before a
        // document is built (300,000 levels once overflowed the stack).
        {R"({"type":"request:start-program","data":)" + nested(300'000) + "}", "ERROR: A malformed message arrived.",
         false},
        {R"({"type":"deploy:advise","data":{"programId":"p","x":)" + nested(300'000) + "}}",
         "ERROR: A malformed message arrived.", false},
    };
    int n = 0;
    for (const auto& row : rows) {
        log_.clear();
        const auto acks_before = gateway_.connection(1).acked_ids().size();
        const std::string id = gateway_.push(1, row.payload);
        // An unsupported command acknowledged after it shows that its turn is over.
        const std::string sentinel_id = "sentinel-" + std::to_string(++n);
        gateway_.push(1, R"({"type":"request:sentinel"})", sentinel_id);
        ASSERT_TRUE(wait_for_ack(1, sentinel_id)) << row.payload.substr(0, 120) << "\n" << log_.text();

        const auto acks = gateway_.connection(1).acked_ids();
        std::vector<std::string> want_acks;
        if (row.acked) want_acks.push_back(id);
        want_acks.push_back(sentinel_id);
        EXPECT_EQ(std::vector<std::string>(acks.begin() + static_cast<long>(acks_before), acks.end()), want_acks)
            << row.payload.substr(0, 120);
        std::vector<std::string> errors;
        for (const auto& l : log_.lines())
            if (l.starts_with("ERROR: ")) errors.push_back(l);
        std::vector<std::string> want_errors;
        if (!row.line.empty()) want_errors.push_back(row.line);
        want_errors.push_back(unsupported);
        EXPECT_EQ(errors, want_errors) << row.payload.substr(0, 120);
    }
}

// A fleet-wide push reaches the device as many commands at once, good and bad
// mixed: each is handled in turn, in order, and acknowledged by the link's
// rule, all on one connection. A queue that then goes silent is still dropped
// after three unanswered pings.
TEST_F(CommandLinkTest, ABurstIsHandledInOrderOnOneConnection) {
    set_mode(cc_global::kOnline);
    start(scaled());
    ASSERT_TRUE(gateway_.wait_for_upgraded(1)) << log_.text();

    std::vector<std::string> want_dispatched;
    std::vector<std::string> want_acks;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
            case 0: {  // handled and acknowledged
                const std::string payload = R"({"type":"request:program-overview","data":{"n":)" + n + "}}";
                want_dispatched.push_back(R"(request:program-overview {"n":)" + n + "}");
                want_acks.push_back(gateway_.push(1, payload, "ok-" + n));
                break;
            }
            case 1: {  // handled, never acknowledged
                const std::string payload = R"({"type":"request:remove-program","data":{"programId":"p)" + n + R"("}})";
                want_dispatched.push_back(R"(request:remove-program {"programId":"p)" + n + R"("})");
                gateway_.push(1, payload, "remove-" + n);
                break;
            }
            case 2:  // handled, not JSON: never acknowledged
                want_dispatched.push_back("(malformed)");
                gateway_.push(1, "not json " + n, "text-" + n);
                break;
            case 3:  // an unreadable envelope
                gateway_.send_text(1, R"({"payload":")" + b64(n) + R"("})");
                break;
            case 4:  // a payload that is not Base64
                gateway_.send_text(1, R"({"messageId":"b64-)" + n + R"(","payload":"@@@@"})");
                break;
        }
    }
    ASSERT_TRUE(gateway_.wait_until([&](const auto& cs) { return cs[0].acked_ids().size() >= want_acks.size(); }, 60s))
        << log_.text();
    // The last frame's line: every frame before it has been handled too.
    ASSERT_TRUE(log_.wait_for("INFO: Error: Message envelope base64 decode error: invalid byte 64 at offset 0", 40))
        << log_.text();
    EXPECT_EQ(gateway_.connection(1).acked_ids(), want_acks);
    EXPECT_EQ(dispatched(), want_dispatched);
    EXPECT_EQ(log_.count("INFO: Unable to decode JSON"), 40u);
    EXPECT_EQ(log_.count("INFO: Error: Message envelope base64 decode error: invalid byte 64 at offset 0"), 40u);
    EXPECT_EQ(gateway_.connections().size(), 1u);
    EXPECT_EQ(log_.count("INFO: Maximum pings of 3 lost"), 0u);

    gateway_.set_answer_pings(false);
    ASSERT_TRUE(log_.wait_for("INFO: Maximum pings of 3 lost")) << log_.text();
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[0].open; }));
}

TEST_F(CommandLinkTest, AcknowledgesOnlyAfterTheCommandWasHandled) {
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(1)) << log_.text();
    const auto id = gateway_.push(1, R"({"type":"test:slow"})");
    ASSERT_TRUE(wait_for_ack(1, id));
    std::lock_guard lk(mu_);
    EXPECT_FALSE(acked_while_handled_);
}

TEST_F(CommandLinkTest, WhileACommandRunsNoPingGoesOutAndTheModeCannotBeTaken) {
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(1)) << log_.text();
    const auto id = gateway_.push(1, R"({"type":"test:hold"})");
    ASSERT_TRUE(test::eventually([&] { return holding_.load(); }));
    std::this_thread::sleep_for(100ms);  // a ping sent just before has arrived
    const auto pings = gateway_.connection(1).count(GatewayFrame::Kind::Ping);

    // Four ping periods with the command running: the receiver holds the mode,
    // so nobody else gets it and the watchdog sends nothing.
    auto taken = rt_.run(common::with_timeout(mode_->lock(), 4 * fast().ping));
    EXPECT_FALSE(taken.has_value());
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Ping), pings);

    release_.set(true);
    ASSERT_TRUE(wait_for_ack(1, id));
    EXPECT_TRUE(gateway_.wait_until([&](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Ping) > pings; }));
    EXPECT_TRUE(rt_.run(common::with_timeout(mode_->lock(), 10s)).has_value());
}

TEST_F(CommandLinkTest, DropsAConnectionAfterThreeUnansweredPingsAndReconnects) {
    gateway_.set_answer_pings(false);
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(log_.wait_for("INFO: Maximum pings of 3 lost")) << log_.text();
    // Once the first connection is dropped, the next one answers its pings.
    gateway_.set_answer_pings(true);
    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs.empty() && !cs[0].open; }));
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Ping), 4u);  // the fourth is still sent

    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) {
        return cs.size() >= 2 && cs.back().upgraded && cs.back().count(GatewayFrame::Kind::Ping) >= 8;
    })) << log_.text();
    const auto last = gateway_.connections().back();
    EXPECT_TRUE(last.open);
    EXPECT_NE(subscription(gateway_.connection(1)), subscription(last));
    EXPECT_GE(authentications(), 2u);
    // The link goes on: a command on the new connection is handled.
    const auto id = gateway_.push(last.id, R"({"type":"request:program-overview"})");
    EXPECT_TRUE(wait_for_ack(last.id, id));
}

TEST_F(CommandLinkTest, AnsweredPingsKeepTheConnection) {
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    // Each Pong read resets the count: far more than four pings, one connection.
    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Ping) >= 12; }));
    EXPECT_TRUE(gateway_.connection(1).open);
    EXPECT_EQ(gateway_.connections().size(), 1u);
    EXPECT_EQ(log_.count("INFO: Maximum pings of 3 lost"), 0u);
}

TEST_F(CommandLinkTest, DoesNothingWhileAutonomous) {
    start();
    std::this_thread::sleep_for(400ms);  // several turns of each task
    EXPECT_EQ(authentications(), 0u);
    EXPECT_THAT(gateway_.connections(), IsEmpty());
    EXPECT_THAT(log_.lines(), IsEmpty());

    set_mode(cc_global::kOnline);
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    const auto first = gateway_.push(1, R"({"type":"request:program-overview"})");
    ASSERT_TRUE(wait_for_ack(1, first));

    set_mode(cc_global::kAutonomous);
    std::this_thread::sleep_for(100ms);  // a ping sent just before has arrived
    const auto pings = gateway_.connection(1).count(GatewayFrame::Kind::Ping);
    const auto auths = authentications();
    const auto held = gateway_.push(1, R"({"type":"request:program-overview"})");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(gateway_.connection(1).count(GatewayFrame::Kind::Ping), pings);
    EXPECT_EQ(authentications(), auths);
    EXPECT_EQ(dispatched().size(), 1u);  // the held command is not read
    EXPECT_TRUE(gateway_.connection(1).open);

    // Back online, the same connection is read and pinged again.
    set_mode(cc_global::kOnline);
    EXPECT_TRUE(wait_for_ack(1, held));
    EXPECT_TRUE(gateway_.wait_until([&](const auto& cs) { return cs[0].count(GatewayFrame::Kind::Ping) > pings; }));
    EXPECT_EQ(gateway_.connections().size(), 1u);
}

TEST_F(CommandLinkTest, AStalledHandshakeEndsAtItsDeadline) {
    for (const auto stall : {QueueGateway::Upgrade::StallTls, QueueGateway::Upgrade::StallUpgrade}) {
        gateway_.set_upgrade(stall);
        auto periods = fast();
        periods.connect_timeout = 300ms;
        test::TestRuntime rt;
        auto mode = cc_global::make_connection_mode();
        rt.run(mode->store(cc_global::kOnline));
        Dispatcher nothing = [](Command) -> asio::awaitable<void> { co_return; };
        rt.run(start_vorn_worker_loop(mode, config_, std::move(nothing), periods));
        const std::string step = stall == QueueGateway::Upgrade::StallTls ? "TLS handshake" : "WebSocket upgrade";
        EXPECT_TRUE(log_.wait_for("ERROR: Could not create web socket connection: " + step + " with " + gateway_.url() +
                                  " failed: timed out"))
            << log_.text();
        // The connection mode is free again between attempts.
        rt.run(mode->store(cc_global::kAutonomous));
        rt.stop();
        log_.clear();
    }
    // Once the gateway answers, the link connects.
    gateway_.set_upgrade(QueueGateway::Upgrade::Accept);
    set_mode(cc_global::kOnline);
    start();
    EXPECT_TRUE(gateway_.wait_for_upgraded(1));
    EXPECT_THAT(log_.text(), testing::Not(HasSubstr("odd")));
}

TEST_F(CommandLinkTest, RetriesAfterFailedAuthenticationAndRefusedUpgrade) {
    auth_.set(test::AuthenticateRoute::Mode::Fail);
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(log_.wait_for("ERROR: Cannot connect to API to open command and control link."));
    gateway_.set_upgrade(QueueGateway::Upgrade::Refuse, 401);
    auth_.set(test::AuthenticateRoute::Mode::Accept);
    ASSERT_TRUE(log_.wait_for("ERROR: Could not create web socket connection: " + gateway_.url() +
                              " refused the WebSocket upgrade with status 401"));
    gateway_.set_upgrade(QueueGateway::Upgrade::Accept);
    EXPECT_TRUE(gateway_.wait_for_upgraded(1));
}

TEST_F(CommandLinkTest, ADeadConnectionStaysUntilAPingFails) {
    set_mode(cc_global::kOnline);
    start();
    struct Row {
        std::string name;
        std::function<void(std::size_t)> kill;
    };
    const std::vector<Row> rows = {
        {"Close frame", [&](std::size_t id) { gateway_.send_close(id, "bye"); }},
        {"TCP dropped", [&](std::size_t id) { gateway_.drop(id); }},
        {"TCP reset", [&](std::size_t id) { gateway_.reset(id); }},
        {"garbage frame", [&](std::size_t id) { gateway_.send_raw(id, "\x8f\x01z"); }},
        {"invalid UTF-8 text", [&](std::size_t id) { gateway_.send_text(id, "\xc3\x28"); }},
    };
    std::size_t id = 0;
    for (const auto& row : rows) {
        ++id;
        ASSERT_TRUE(gateway_.wait_for_upgraded(id)) << row.name << "\n" << log_.text();
        log_.clear();
        row.kill(id);
        // The next connection comes only after the watchdog has dropped this one.
        ASSERT_TRUE(gateway_.wait_for_upgraded(id + 1)) << row.name << "\n" << log_.text();
        const auto lines = log_.lines();
        const bool ping_failed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("INFO: Could not send a ping: ") || l == "INFO: Maximum pings of 3 lost";
        });
        EXPECT_TRUE(ping_failed) << row.name << "\n" << log_.text();
        if (row.name == "Close frame") {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.starts_with("INFO: Could not send a ping: ");
            })) << log_.text();
        }
    }
    // Every task is still there: a command on the newest connection is handled.
    const auto msg = gateway_.push(id + 1, R"({"type":"request:program-overview"})");
    EXPECT_TRUE(wait_for_ack(id + 1, msg));
}

TEST_F(CommandLinkTest, AFailedAcknowledgementLeavesTheConnectionToTheWatchdog) {
    set_mode(cc_global::kOnline);
    start();
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    // The gateway closes the connection while the command is handled.
    gateway_.push(1, R"({"type":"test:close-first"})");
    ASSERT_TRUE(wait_for_log_starting("ERROR: Failed to send ACK: ")) << log_.text();
    ASSERT_TRUE(wait_for_log_starting("INFO: Could not send a ping: ")) << log_.text();
    ASSERT_TRUE(gateway_.wait_for_upgraded(2));
    const auto lines = log_.lines();
    const auto ack = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("ERROR: Failed"); });
    const auto ping =
        std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("INFO: Could not"); });
    EXPECT_LT(ack, ping);
    EXPECT_THAT(dispatched(), ElementsAre("test:close-first"));
}

}  // namespace
}  // namespace velmora::parts::cc::cc_handler
