// The home screen end to end: the real agent serves it, real containers on
// the test daemon carry the app labels, and a real headless Chromium loads it
// (page_check.py, over the DevTools protocol), on a desktop screen and on a
// phone. The screenshots stay in the build directory: home_screen-1280x800.png
// and home_screen-390x844.png.
#include "common/process.hpp"

#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_containers.hpp"
#include "web_server/raw_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kOnline = "INFO: Transitioning from autonomous mode to online mode.";
constexpr const char* kDeviceName = "Lobby <b>kiosk</b>";
// A 1x1 PNG.
constexpr const char* kIcon =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// auth_ is built from cloud_, so it has to be declared after it. A test's own locals, such as the
// agent, are destroyed before these members, so the cloud, the working directory and the
// containers outlast them.
class HomeScreen : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = test::missing_test_daemon();
        if (missing.empty() && !fs::exists(kChromium)) missing = "no Chromium (scripts/install-deps)";
        // Runs only if nothing was missing so far, so the message names the first gap found. The
        // import is tried in the same interpreter that later runs page_check.py.
        if (missing.empty() && !common::run_process({"/usr/bin/python3", "-c", "import websocket"})->success())
            missing = "no python3-websocket (scripts/install-deps)";
        test::require_or_skip(missing);
    }

    // Starts page_check.py; its result comes with its output.
    std::future<Result<common::ProcessOutput>> start_page_check(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(WEB_SERVER_TEST_DIR) + "/page_check.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The script gets its own thread because the test has to answer its handshake while it
        // runs. argv is captured by value, as the local may be gone by then. The destructor of
        // this future waits for the thread, so a test that returns early still waits for the
        // script to end.
        return std::async(std::launch::async, [argv] {
            return common::run_process(argv, {std::nullopt, true, std::chrono::seconds(180)});
        });
    }

    test::FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    test::TempDir cwd_;
    test::TestContainers containers_{"vt-page-" + std::to_string(::getpid()) + "-"};
};

TEST_F(HomeScreen, ShowsTheDeviceItsAppsAndTheLogoInARealBrowser) {
    // Chosen before anything starts, since the container labels and the agent's config both have
    // to carry it.
    const auto port = test::free_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    containers_.run("visible", {{"qrv.app.appUrl", url + "favicon-48x48.png"},
                                {"qrv.app.isVisible", "true"},
                                {"qrv.app.appName", "Visible App"},
                                {"qrv.app.appIcon", kIcon}});
    containers_.run(
        "hidden",
        {{"qrv.app.appUrl", url + "favicon.ico"}, {"qrv.app.isVisible", "false"}, {"qrv.app.appName", "Hidden App"}});
    // Each value would set window.__pwned if the page ran it: the URL when followed as script, the
    // name when inserted as markup instead of text.
    containers_.run("html", {{"qrv.app.appUrl", "javascript:window.__pwned=1"},
                             {"qrv.app.isVisible", "true"},
                             {"qrv.app.appName", "<img src=x onerror=\"window.__pwned=1\">"}});
    // Enough apps to fill a phone's screen, one with a name too long for its tile.
    constexpr int kMoreApps = 12;
    for (int i = 0; i < kMoreApps; ++i) {
        const auto n = std::to_string(i + 1);
        // The query keeps the URLs distinct although they name the same file: i = 0 gives
        // favicon-16x16.png?1 and the long name, i = 11 gives favicon-16x16.png?12 and App 12.
        containers_.run("more-" + n, {{"qrv.app.appUrl", url + "favicon-16x16.png?" + n},
                                      {"qrv.app.isVisible", "true"},
                                      {"qrv.app.appName", i == 0 ? "Warehouse temperature and humidity" : "App " + n}});
    }

    // Set before the agent starts, so that it is refused from the beginning and is still offline
    // for the page's first checks.
    auth_.set(test::AuthenticateRoute::Mode::Refuse);
    test::write_config(cwd_, {{"http_port", std::to_string(port)},
                              {"api_base_url", cloud_.base_url()},
                              {"queue_consumer_base_url", "wss://127.0.0.1:1/consumer"},
                              {"device_name", "\"" + std::string(kDeviceName) + "\""}});
    const auto assets = cwd_.path() / "assets";
    test::AgentProcess agent({"start"}, cwd_.path(),
                             {{"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                              {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", "100"},
                              {"QUORVAN_ASSETS_DIR", assets.string()},
                              {"LOG_FILTER_LEVEL", "info"}});
    ASSERT_TRUE(agent.wait_for_stderr("Agent version")) << agent.stderr_text();
    // The version line alone does not prove that the port is open, so this tries to connect every
    // 50 ms for up to 5 s. RawClient throws when it cannot connect.
    const bool listening = test::eventually(
        [&] {
            try {
                test::RawClient probe(port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        5s, 50ms);
    ASSERT_TRUE(listening) << agent.stderr_text();

    // The page's checks run while the agent is offline; then the script asks
    // for the agent to go online and checks the badge again.
    const test::TempDir handshake;
    // The script is told to expect 14 apps: visible, html and the 12 from the loop. The hidden one
    // is not counted.
    auto checking = start_page_check({"--url", url, "--assets", assets.string(), "--device-name", kDeviceName, "--apps",
                                      std::to_string(2 + kMoreApps), "--screenshots", WEB_SERVER_TEST_BINARY_DIR,
                                      "--handshake", handshake.path().string()});
    while (checking.wait_for(100ms) == std::future_status::timeout) {
        // Goes on only when the script has asked and has not been answered yet, so the switch to
        // online happens once.
        if (!fs::exists(handshake / "online.wanted") || fs::exists(handshake / "online.done")) continue;
        auth_.set(test::AuthenticateRoute::Mode::Accept);
        // online.done may be written only after this line is in the log, or the script could check
        // the badge while the agent is still offline.
        ASSERT_TRUE(agent.wait_for_stderr(kOnline)) << agent.stderr_text();
        std::ofstream(handshake / "online.done") << "";
    }
    // The loop ends only when the result is ready, so get() does not block here.
    const auto checked = checking.get();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_TRUE(checked->success()) << checked->out << checked->err << "\nagent:\n" << agent.stderr_text();
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace velmora
