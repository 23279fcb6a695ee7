#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/local_time.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::AuthenticateRoute;

constexpr const char* kOnline = "INFO: Transitioning from autonomous mode to online mode.";
constexpr const char* kAutonomous = "INFO: Transitioning from online mode to autonomous mode.";

class RunningAgent : public testing::Test {
protected:
    std::unique_ptr<AgentProcess> start(std::chrono::milliseconds watch_period) {
        // Once online the command link connects too: to a local port where
        // nothing listens, so that no traffic leaves the machine.
        test::write_config(
            cwd_, {{"api_base_url", cloud_.base_url()}, {"queue_consumer_base_url", "wss://127.0.0.1:1/consumer"}});
        return std::make_unique<AgentProcess>(
            std::vector<std::string>{"start"}, cwd_.path(),
            std::map<std::string, std::optional<std::string>>{
                {"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", std::to_string(watch_period.count())},
                // Away from the daily pause of WireGuard refreshes.
                {"TZ", test::tz_reading(12, 0, 0)},
                {"LOG_FILTER_LEVEL", "info"}});
    }
    std::size_t authentications() const { return cloud_.requests_to("/agent/authenticate").size(); }
    // Waits until `n` more authentications have been answered.
    void wait_for_more(std::size_t n) { ASSERT_TRUE(cloud_.wait_for_requests(cloud_.requests().size() + n)); }

    test::FakeCloud cloud_;
    AuthenticateRoute auth_{cloud_};
    test::TempDir cwd_;
};

TEST_F(RunningAgent, GoesOnlineAtTheFirstTick) {
    auto agent = start(60s);
    // With a 60 s period the watcher authenticates once within this wait: the
    // switch came from the first tick. (Once online, the command link
    // authenticates too, so the count of requests proves nothing more.)
    ASSERT_TRUE(agent->wait_for_stderr(kOnline, 20s)) << agent->stderr_text();
    EXPECT_GE(authentications(), 1u);
    EXPECT_TRUE(agent->stderr_text().find("INFO: Parameter 'c2c_reconnect_time' set to 4 seconds") !=
                std::string::npos);
}

TEST_F(RunningAgent, LogsEachTransitionOnceAndNothingOnRepeats) {
    auto agent = start(100ms);
    ASSERT_TRUE(agent->wait_for_stderr(kOnline)) << agent->stderr_text();
    wait_for_more(4);  // repeated successes
    EXPECT_EQ(agent->stderr_lines_with("Transitioning").size(), 1u);

    auth_.set(AuthenticateRoute::Mode::Fail);
    ASSERT_TRUE(agent->wait_for_stderr(kAutonomous)) << agent->stderr_text();
    auth_.set(AuthenticateRoute::Mode::Refuse);
    wait_for_more(4);  // repeated failures of another kind
    EXPECT_EQ(agent->stderr_lines_with(kOnline).size(), 1u);
    EXPECT_EQ(agent->stderr_lines_with(kAutonomous).size(), 1u);

    auth_.set(AuthenticateRoute::Mode::Accept);
    wait_for_more(3);
    EXPECT_EQ(agent->stderr_lines_with(kOnline).size(), 2u);
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(agent->stderr_text().find("s3cr3t"), std::string::npos);
}

TEST_F(RunningAgent, EachSwitchToOnlineStartsOneWireguardRefresh) {
    // The cloud refuses the configuration: the refresh ends before it touches
    // the interface.
    constexpr const char* kConfig = "/agent/authenticated/sky-latch/config";
    const std::string refused =
        "ERROR: QRV-E10015 - Could not make successful API request to get latest Wireguard config.. Status code of "
        "404.";
    auto agent = start(100ms);
    ASSERT_TRUE(agent->wait_for_stderr(refused)) << agent->stderr_text();
    wait_for_more(4);  // repeated successes start no refresh
    EXPECT_EQ(cloud_.requests_to(kConfig).size(), 1u);

    auth_.set(AuthenticateRoute::Mode::Fail);
    ASSERT_TRUE(agent->wait_for_stderr(kAutonomous)) << agent->stderr_text();
    auth_.set(AuthenticateRoute::Mode::Accept);
    test::eventually([&] { return agent->stderr_lines_with(refused).size() >= 2; }, 20s);
    wait_for_more(4);
    EXPECT_EQ(agent->stderr_lines_with(kOnline).size(), 2u);
    EXPECT_EQ(agent->stderr_lines_with("INFO: Initiating request to get latest Wireguard config.").size(), 2u);
    EXPECT_EQ(cloud_.requests_to(kConfig).size(), 2u);
}

}  // namespace
}  // namespace velmora
