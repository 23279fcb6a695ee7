// "deploy:advise" end to end: the agent executable against the real test
// daemon and registry, the fake cloud (which also serves the bundle) and the
// queue gateway (command link and program channel).
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "parts/deploy/docker/client.hpp"
#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/docker_test.hpp"
#include "support/fake_cloud.hpp"
#include "support/queue_gateway.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// What the daemon holds of a container's host settings, through its own CLI.
std::string host_settings(const std::string& name) {
    auto out = common::run_process({"/usr/bin/docker", "inspect", "--format",
                                    "{{json .HostConfig.Binds}} {{.HostConfig.NetworkMode}} {{.HostConfig.Privileged}} "
                                    "{{.HostConfig.RestartPolicy.Name}}",
                                    name});
    return out ? out->out : "";
}

class DeploymentAgentTest : public test::DockerTest {
protected:
    void SetUp() override {
        test::DockerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        id_ = name("app");
        created_.push_back(id_);
        cloud_.route("GET", "/agent/authenticated/programs",
                     test::Reply::json(200, R"({"programs":[{"id":")" + id_ + R"(","name":"Demo"}]})"));
        const std::string channel = "program-log-channel-" + id_;
        cloud_.route("GET", "/agent/authenticated/web-socket-channels",
                     test::Reply::json(200, R"([{"url":")" + gateway_.producer_base() + "/" + channel +
                                                R"(?token=t","channelName":")" + channel +
                                                R"(","channelType":{"type":"program-log-channel","programId":")" +
                                                id_ + R"("}}])"));
        for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
                                 "/agent/authenticated/builds/set-status/failed",
                                 "/agent/authenticated/programs/report-status"})
            cloud_.route("POST", path, test::Reply::json(200, "{}"));
        cloud_.route("GET", "/bundles/app.zip",
                     test::Reply{200, test::zip::write({test::zip::file("init.sh", "echo hello from the bundle\n"
                                                                                   "trap 'exit 0' TERM\n"
                                                                                   "while true; do sleep 1; done\n")})});
        cwd_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\napi_base_url: " + cloud_.base_url() +
                                             "\nqueue_consumer_base_url: " + gateway_.consumer_base() +
                                             "\nqueue_producer_base_url: " + gateway_.producer_base() + "\n");
    }
    void TearDown() override {
        agent_.reset();
        if (!id_.empty()) std::filesystem::remove_all("/opt/quorvan/programs/" + id_);
        test::DockerTest::TearDown();
    }

    void start_agent() {
        agent_ = std::make_unique<test::AgentProcess>(
            std::vector<std::string>{"start"}, cwd_.path(),
            std::map<std::string, std::optional<std::string>>{
                {"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", "200"},
                {"LOG_FILTER_LEVEL", "info"}});
    }
    // The command link's connection at the gateway (the Solvane tunnel connects there too).
    std::size_t consumer() {
        std::size_t id = 0;
        EXPECT_TRUE(gateway_.wait_until([&](const auto& cs) {
            for (const auto& c : cs)
                if (c.upgraded && c.path().find("/cc-channel/") != std::string::npos) id = c.id;
            return id != 0;
        })) << agent_->stderr_text();
        return id;
    }
    // The build-log lines the cloud received, in order.
    std::vector<std::string> build_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : cloud_.requests_to("/agent/authenticated/builds/add-log")) {
            const auto body = common::json::parse_strict(r.body);
            lines.push_back(body ? body->value("buildLogType", "") + ": " + body->value("message", "") : r.body);
        }
        return lines;
    }
    bool wait_for_status(const std::string& status) const {
        return eventually([&] { return !cloud_.requests_to("/agent/authenticated/builds/set-status/" + status).empty(); },
                          90s);
    }
    // The log lines that arrived on the program's channel.
    std::vector<std::string> channel_lines() const {
        std::vector<std::string> out;
        for (const auto& c : gateway_.connections()) {
            if (!c.producer) continue;
            for (const auto& t : c.texts()) {
                const auto frame = common::json::parse_strict(t);
                if (!frame || !frame->contains("payload")) continue;
                const auto inner = common::base64::decode_to_string(frame->at("payload").get<std::string>(),
                                                                    common::base64::kStandard);
                if (!inner) continue;
                const auto body = common::json::parse_strict(*inner);
                if (body && body->contains("body")) out.push_back(body->at("body").get<std::string>());
            }
        }
        return out;
    }
    std::string manifest(const std::string& build) const {
        return R"({"type":"deploy:advise","data":{"deviceName":"edge-9","buildId":")" + build +
               R"(","registry":{"host":")" + env("VELMORA_TEST_REGISTRY") + R"(","username":")" +
               env("VELMORA_TEST_REGISTRY_USER") + R"(","password":")" + env("VELMORA_TEST_REGISTRY_PASSWORD") +
               R"("},"program":{"id":")" + id_ + R"(","name":"Demo","bundleUrl":")" + cloud_.base_url() +
               R"(/bundles/app.zip","imageName":")" + env("VELMORA_TEST_APP_IMAGE") +
               R"(","environmentVariables":{"GREETING":"hi"}},"accessibility":{"isVisibleOnDeviceAppScreen":true,)"
               R"("deviceScreenAppUrl":"http://localhost:8080","appIcon":null}}})";
    }

    std::string id_;
    test::FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    test::QueueGateway gateway_;
    test::TempDir cwd_;
    std::unique_ptr<test::AgentProcess> agent_;
};

TEST_F(DeploymentAgentTest, ALegacyDeploymentRunsTheProgramAndItsLogsFlowBack) {
    start_agent();
    const auto link = consumer();
    ASSERT_NE(link, 0u);
    gateway_.push(link, manifest("build-1"));
    ASSERT_TRUE(wait_for_status("completed")) << agent_->stderr_text();
    const auto inspected = test::run_async(docker_.inspect_container(id_));
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_EQ(build_lines(),
              (std::vector<std::string>{
                  "info: [Agent] Received deployment request. Agent version is 1.0.25.",
                  "info: [Agent] Pulling down image from Quorvan's servers. This may take some time depending on their size.",
                  "info: [Agent] Stopping existing program, if required.",
                  "info: [Agent] Starting container " + inspected->id + " on device.",
                  "info: [Agent] Done.",
              }));
    EXPECT_TRUE(inspected->state && inspected->state->running);
    EXPECT_EQ(inspected->labels, (std::map<std::string, std::string>{{"qrv.app.isVisible", "true"},
                                                                     {"qrv.app.appUrl", "http://localhost:8080"},
                                                                     {"qrv.app.appIcon", "none"},
                                                                     {"qrv.app.appName", "Demo"}}));
    EXPECT_EQ(host_settings(id_), "[\"/opt/quorvan/programs/" + id_ + ":/usr/src/app:rw\"] host true always\n");
    EXPECT_TRUE(std::filesystem::exists("/opt/quorvan/programs/" + id_ + "/init.sh"));
    EXPECT_TRUE(cloud_.requests_to("/agent/authenticated/builds/set-status/failed").empty());

    // The banner and the program's own line arrive on its channel.
    ASSERT_TRUE(eventually([&] {
        const auto lines = channel_lines();
        return std::find(lines.begin(), lines.end(), "hello from the bundle\n") != lines.end();
    }, 60s)) << agent_->stderr_text();
    EXPECT_THAT(channel_lines(), testing::Contains(testing::MatchesRegex(
                                     "########### Deployment ID build-1 Deployed #############")));
    // The state report shows it running.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : cloud_.requests_to("/agent/authenticated/programs/report-status"))
            if (r.body.find(R"("state":"running")") != std::string::npos) return true;
        return false;
    }, 30s));
}

}  // namespace
}  // namespace velmora
