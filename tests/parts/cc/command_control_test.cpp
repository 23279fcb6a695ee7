// The start of command and control, with its program-channel manager.
#include "parts/cc/command_control.hpp"

#include "parts/settings.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace velmora::parts::cc {
namespace {

using namespace std::chrono_literals;
using testing::Contains;

// Used both to script the reply and to count requests, so the two cannot drift apart.
constexpr const char* kGrants = "/agent/authenticated/web-socket-channels";

class CommandControlTest : public testing::Test {
protected:
    void SetUp() override {
        ::velmora::parts::settings::update([&](auto& record) { record.log_positions_dir = dir_ / "log_positions"; });
    }
    // The runtime is stopped first, so that tasks still running do not see the settings change or
    // the fakes below disappear.
    void TearDown() override {
        rt_.stop();
        ::velmora::parts::settings::reset();
    }

    // Runs the initialisation; the mode watcher and the pusher stay quiet.
    void initialize() {
        // The hour-long periods outlast any test, while the 100 ms ones let a retry or a ping
        // happen soon enough to wait for.
        auto component = CommandControl::create(config_);
        component.mode_watch_period = 1h;
        component.program_state_period = 1h;
        channel_manager::manager::ChannelPeriods periods;
        periods.reconcile = 100ms;
        periods.keep_alive = 100ms;
        // An ASSERT in a helper leaves only the helper, so the test body would run on after a
        // failure here. The result must be true even when the channel manager cannot start, as the
        // second test shows.
        ASSERT_TRUE(rt_.run(component.initialize(mode_, refresh_, make_channel_manager(config_, refresh_, periods),
                                                 deploy::docker::Client::connect_with_local_defaults(),
                                                 deploy::build_report::BuildReports(config_))));
    }
    std::size_t grant_requests() const { return cloud_.requests_to(kGrants).size(); }

    test::FakeCloud cloud_;
    test::QueueGateway gateway_;
    test::TempDir dir_;
    // Built from `dir_` and `cloud_`, so it must be declared after them. The consumer address is
    // not the gateway's, so the gateway sees only producer connections.
    const config::ConfigSource config_ = test::use_config(
        dir_, {{"api_base_url", cloud_.base_url()}, {"queue_consumer_base_url", "wss://127.0.0.1:1/consumer"}});
    test::LogCapture logs_{log::Level::Info};
    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    cc_global::RefreshProgramLogs refresh_ = cc_global::make_refresh_program_logs();
    // Declared last and so destroyed first, before the fakes and the shared state its tasks use.
    test::TestRuntime rt_;
};

TEST_F(CommandControlTest, StartsTheChannelManagerWithTheGrantedChannels) {
    // Set before `initialize`, which already asks for the grants while it runs.
    cloud_.route("GET", kGrants,
                 test::Reply::json(200, R"([{"url":")" + gateway_.producer_base() +
                                            R"(/p1?token=t","channelName":"program-log-channel-p1",)"
                                            R"("channelType":{"type":"program-log-channel","programId":"p1"}}])"));
    initialize();
    EXPECT_THAT(logs_.lines(), Contains("INFO: Channel manager initialized successfully."));
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    // Connections are numbered from 1 here. The query must reach the gateway unchanged, since it
    // carries the token of the grant.
    EXPECT_EQ(gateway_.connection(1).target, "/ws/v2/producer/persistent/public/default/p1?token=t");
    EXPECT_EQ(rt_.run(refresh_->load()), cc_global::kRefreshWanted);
    // The keep-alive pings the channel.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return cs[0].count(test::GatewayFrame::Kind::Ping) >= 1; }));
}

TEST_F(CommandControlTest, AFailedChannelStartIsLoggedAndItsTasksRunAnyway) {
    // The failing reply stays in force until the route is set again, so each retry before that
    // point also fails.
    cloud_.route("GET", kGrants, test::Reply{503, "busy"});
    initialize();
    EXPECT_THAT(logs_.lines(),
                Contains("ERROR: Failed to initialize channel manager: NoGrants(\"Failed to retrieve channel grants "
                         "during initialisation. The API returned no data.\")"));
    // The reconcile task asks again, and connects once the cloud answers.
    const auto before = grant_requests();
    // Waits for two more requests on any path; the next line then checks that the grants were
    // among them.
    ASSERT_TRUE(cloud_.wait_for_requests(cloud_.requests().size() + 2));
    EXPECT_GT(grant_requests(), before);
    // Replaces the failing reply. The next reconcile round, at most about 100 ms later, receives
    // the grant for p2 and opens the first connection of this test.
    cloud_.route("GET", kGrants,
                 test::Reply::json(200, R"([{"url":")" + gateway_.producer_base() +
                                            R"(/p2","channelName":"program-log-channel-p2",)"
                                            R"("channelType":{"type":"program-log-channel","programId":"p2"}}])"));
    ASSERT_TRUE(gateway_.wait_for_upgraded(1));
    EXPECT_EQ(gateway_.connection(1).path(), "/ws/v2/producer/persistent/public/default/p2");
}

}  // namespace
}  // namespace velmora::parts::cc
