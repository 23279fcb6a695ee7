// The app list from the labels of real containers on the test daemon
// (scripts/test-services, started by scripts/test).
#include "web_server/apps.hpp"

#include "parts/config.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_containers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velmora::web_server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Members are built in order and torn down in reverse: config_ takes its path from tmp_ and
// containers_ takes prefix_, so neither pair may be swapped. config_ is built before its file
// exists, so each test writes default.yml before it calls apps().
class AppsFromDaemon : public ::testing::Test {
protected:
    void SetUp() override { test::require_or_skip(test::missing_test_daemon()); }

    void make(const std::string& suffix, std::map<std::string, std::string> labels, bool start = true) {
        containers_.run(suffix, std::move(labels), start);
    }

    // The answer's entries whose URL starts with this test's prefix.
    std::vector<json> ours(const json& answer) const {
        // Other containers may run on the same daemon, so the length of the whole list proves
        // nothing. The process id in prefix_ tells this run's entries apart.
        std::vector<json> out;
        for (const auto& app : answer["apps"]["list"])
            if (std::string(app["appUrl"]).starts_with("http://" + prefix_)) out.push_back(app);
        return out;
    }
    std::string url(const std::string& suffix) const { return "http://" + prefix_ + suffix; }

    json apps() {
        auto body = test::run_async(
            get_visible_apps_json(parts::deploy::docker::Client::connect_with_local_defaults(), config_));
        // The exception fails the test with the error's message, so callers can index the answer
        // directly.
        if (!body) throw std::runtime_error(body.error().message);
        return json::parse(*body);
    }

    test::TempDir tmp_;
    const parts::config::ConfigSource config_{tmp_.path() / "default.yml"};
    std::string prefix_ = "vt-apps-" + std::to_string(::getpid()) + "-";
    test::TestContainers containers_{prefix_};
};

TEST_F(AppsFromDaemon, ListsTheRunningContainersWithAppLabels) {
    tmp_.write("default.yml", "agent_id: a\nagent_secret: s\ndevice_name: Kiosk 7\n");
    make("full", {{"qrv.app.appUrl", url("full")},
                  {"qrv.app.isVisible", "true"},
                  {"qrv.app.appName", "<b>Full</b>"},
                  {"qrv.app.appIcon", "iVBORw0KGgo="}});
    // Only the exact text true counts as visible: TRUE leaves the container listed, but with
    // isVisible false.
    make("bare", {{"qrv.app.appUrl", url("bare")}, {"qrv.app.isVisible", "TRUE"}});
    make("hidden", {{"qrv.app.appUrl", url("hidden")}, {"qrv.app.isVisible", "false"}});
    // Without a URL this one is skipped and logged. The prefix in its name lets the log search
    // find it, and the newline shows whether control characters are escaped.
    make("nourl", {{"qrv.app.isVisible", "true"}, {"qrv.app.appName", prefix_ + "\n"}});
    make("stopped", {{"qrv.app.appUrl", url("stopped")}, {"qrv.app.isVisible", "true"}}, false);

    // Must exist before apps() runs, or the line about the skipped container would be missed.
    test::LogCapture logs;
    const auto answer = apps();
    EXPECT_EQ(answer["apps"]["deviceName"], "Kiosk 7");
    const auto list = ours(answer);
    // Five containers give three entries: full, bare and hidden. nourl is skipped and stopped is
    // not running.
    ASSERT_EQ(list.size(), 3u) << answer.dump();
    auto find = [&](const std::string& u) {
        for (const auto& app : list)
            if (app["appUrl"] == u) return app;
        return json();
    };
    EXPECT_EQ(
        find(url("full")),
        (json{{"appUrl", url("full")}, {"isVisible", true}, {"name", "<b>Full</b>"}, {"appIcon", "iVBORw0KGgo="}}));
    EXPECT_EQ(find(url("bare")),
              (json{{"appUrl", url("bare")}, {"isVisible", false}, {"name", "Unnamed"}, {"appIcon", "none"}}));
    EXPECT_EQ(find(url("hidden"))["isVisible"], false);
    // Each entry's keys are written sorted.
    const auto body =
        *test::run_async(get_visible_apps_json(parts::deploy::docker::Client::connect_with_local_defaults(), config_));
    EXPECT_THAT(body, HasSubstr("{\"appIcon\":\"none\",\"appUrl\":\"" + url("bare") +
                                "\",\"isVisible\":false,\"name\":\"Unnamed\"}"));
    EXPECT_TRUE(body.starts_with("{\"apps\":{\"deviceName\":\"Kiosk 7\",\"list\":["));

    // The label map of the skipped container is logged with its control characters escaped.
    bool skipped = false;
    for (const auto& line : logs.lines()) {
        // The search text ends in a backslash and an n, not a newline, so only an escaped label
        // matches. A raw newline would leave skipped false.
        if (line.find(prefix_ + "\\n") == std::string::npos) continue;
        skipped = true;
        EXPECT_TRUE(line.starts_with("ERROR: Container skipped due to missing required labels: {")) << line;
        EXPECT_THAT(line, HasSubstr("\"qrv.app.appName\": \"" + prefix_ + "\\n\""));
    }
    EXPECT_TRUE(skipped);
}

TEST_F(AppsFromDaemon, DeviceNameDefaultsOnlyWhenNotConfigured) {
    tmp_.write("default.yml", "agent_id: a\nagent_secret: s\n");
    EXPECT_EQ(apps()["apps"]["deviceName"], "Quorvan");
    // The same config_ must now follow the new file content. A name set to empty stays empty; the
    // default is for a missing key.
    tmp_.write("default.yml", "agent_id: a\nagent_secret: s\ndevice_name: \"\"\n");
    EXPECT_EQ(apps()["apps"]["deviceName"], "");
}

}  // namespace
}  // namespace velmora::web_server
