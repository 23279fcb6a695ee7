// The container conventions of a deployment: labels, host settings, banner.
#include "parts/deploy/container.hpp"

#include "common/json.hpp"
#include "support/docker_test.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::deploy::container {
namespace {

TEST(DeploymentBannerTest, WritesUtcWithANumericOffsetAndTheFewestFractionDigits) {
    const std::int64_t s = 1'772'359'200;  // 2026-03-01T10:00:00Z
    // The fraction is written in groups of three digits: none at all for 0 ns, three for
    // 500'000'000 ns, six for 120'000 ns (120 µs, hence .000120) and nine for 7 ns.
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0, "2026-03-01T10:00:00+00:00"},
        {500'000'000, "2026-03-01T10:00:00.500+00:00"},
        {120'000, "2026-03-01T10:00:00.000120+00:00"},
        {7, "2026-03-01T10:00:00.000000007+00:00"},
    };
    for (const auto& [nanos, time] : rows) {
        EXPECT_EQ(deployment_banner({s, nanos}, "b-9"),
                  std::string(time) + " ########### Deployment ID b-9 Deployed #############");
    }
}

TEST(ContainerLabelsTest, OnlyAnAbsentValueReadsNone) {
    manifest::DeploymentManifest m;
    m.program.name = "Demo";
    m.accessibility.is_visible_on_device_app_screen = true;
    // The icon is assigned while the app URL is left unset, so one map shows both outcomes: an
    // assigned value is copied as it stands, a missing one becomes "none".
    m.accessibility.app_icon = "";
    EXPECT_EQ(build_container_labels(m), (std::map<std::string, std::string>{{"qrv.app.isVisible", "true"},
                                                                             {"qrv.app.appUrl", "none"},
                                                                             {"qrv.app.appIcon", ""},
                                                                             {"qrv.app.appName", "Demo"}}));
}

class ContainerCreationTest : public test::DockerTest {
protected:
    void SetUp() override {
        test::DockerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the rest of the setup runs.
        if (IsSkipped() || HasFatalFailure()) return;
        cloud_.route("POST", "/agent/authenticated/builds/add-log", test::Reply::json(200, "{}"));
        cloud_.route("POST", "/agent/authenticated/builds/set-status/completed", test::Reply::json(200, "{}"));
        tmp_.write("config/default.yml",
                   "agent_id: agent-7\nagent_secret: s3cr3t\napi_base_url: " + cloud_.base_url() + "\n");
    }
    // A body that does not parse is returned raw, and one without a message as an empty string, so
    // a bad report shows up in the comparison instead of being dropped.
    std::vector<std::string> build_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : cloud_.requests_to("/agent/authenticated/builds/add-log")) {
            const auto body = common::json::parse_strict(r.body);
            lines.push_back(body ? body->value("message", "") : r.body);
        }
        return lines;
    }

    test::FakeCloud cloud_;
    // This is built before SetUp writes the config file, so at this point only the path is known.
    // Nothing may be reported through it until SetUp has finished.
    const build_report::BuildReports reports_{config::ConfigSource(tmp_ / "config/default.yml")};
};

// The daemon carried out a removal late (it stalled during the removal
// pause), or not at all: the old container still holds the program's name.
// It is removed and the create tried once more, which the build log says.
TEST_F(ContainerCreationTest, AContainerStillHoldingTheNameIsReplaced) {
    const auto id = make("app", idle_command(), true);
    const auto old = test::run_async(docker_.inspect_container(id));
    ASSERT_TRUE(old);
    manifest::DeploymentManifest m;
    m.build_id = "b-1";
    // The program takes the name of the container that was just made, which is what forces the
    // name conflict in the first create.
    m.program.id = id;
    m.program.name = "Demo";
    auto channels = channel_manager::manager::make_channel_manager_handle(
        channel_manager::manager::ChannelManager(nullptr, cc_global::make_refresh_program_logs()));
    auto refresh = cc_global::make_refresh_program_logs();
    test::LogCapture logs;
    const auto done = test::run_async(create_and_start_container(
        docker_, reports_, m, env("VELMORA_TEST_IMAGE"), build_host_config(std::nullopt), build_container_labels(m),
        idle_command(), channels, refresh, std::chrono::milliseconds(0)));
    ASSERT_TRUE(done) << done.error().message << logs.text();
    const auto now = test::run_async(docker_.inspect_container(id));
    ASSERT_TRUE(now);
    // The lookup uses the same name as before, so a different id proves that the container was
    // replaced and not merely restarted.
    EXPECT_NE(now->id, old->id);
    EXPECT_TRUE(now->state && now->state->running);
    EXPECT_EQ(now->labels, build_container_labels(m));
    const auto lines = build_lines();
    // The count is exact: one line for the conflict, one for the start and one for the end. A
    // second round of removal or an extra report would change it.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[Agent] A container named " + id +
                            " was still present; removing it and creating the program's container again.");
    EXPECT_EQ(lines[1], "[Agent] Starting container " + now->id + " on device.");
    EXPECT_EQ(lines[2], "[Agent] Done.");
}

}  // namespace
}  // namespace velmora::parts::deploy::container
