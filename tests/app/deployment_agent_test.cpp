// "deploy:advise" end to end: the agent executable against the real test
// daemon and registry, the fake cloud (which also serves the bundle) and the
// queue gateway (command link and program channel).
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "parts/deploy/docker/client.hpp"
#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/deploy_manifest.hpp"
#include "support/docker_test.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/loopback_server.hpp"
#include "support/queue_gateway.hpp"
#include "support/zip_writer.hpp"
#include "web_server/raw_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

using test::eventually;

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
        cloud_.route("GET", "/agent/authenticated/programs", programs());
        const std::string channel = "program-log-channel-" + id_;
        cloud_.route(
            "GET", "/agent/authenticated/web-socket-channels",
            test::Reply::json(
                200, R"([{"url":")" + gateway_.producer_base() + "/" + channel + R"(?token=t","channelName":")" +
                         channel + R"(","channelType":{"type":"program-log-channel","programId":")" + id_ + R"("}}])"));
        for (const char* path :
             {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
              "/agent/authenticated/builds/set-status/failed", "/agent/authenticated/programs/report-status"})
            cloud_.route("POST", path, test::Reply::json(200, "{}"));
        cloud_.route("GET", "/bundles/app.zip",
                     test::Reply{200, test::zip::write({test::zip::file("init.sh",
                                                                        "echo hello from the bundle\n"
                                                                        "trap 'exit 0' TERM\n"
                                                                        "while true; do sleep 1; done\n")})});
        test::write_config(cwd_, {{"api_base_url", cloud_.base_url()},
                                  {"queue_consumer_base_url", gateway_.consumer_base()},
                                  {"queue_producer_base_url", gateway_.producer_base()}});
    }
    // The device's program list: this program alone.
    test::Reply programs() const {
        return test::Reply::json(200, R"({"programs":[{"id":")" + id_ + R"(","name":"Demo"}]})");
    }
    void TearDown() override {
        agent_.reset();
        if (!id_.empty()) std::filesystem::remove_all("/opt/quorvan/programs/" + id_);
        test::DockerTest::TearDown();
    }

    void start_agent() {
        agent_ =
            std::make_unique<test::AgentProcess>(std::vector<std::string>{"start"}, cwd_.path(),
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
    // Hands the manifest to the agent and waits until the command is handled
    // (its acknowledgement comes after the deployment's end).
    void deploy(std::size_t link, const common::json::Json& manifest) {
        const auto message = gateway_.push(link, common::json::to_text(manifest));
        ASSERT_TRUE(gateway_.wait_until(
            [&](const auto& cs) {
                for (const auto& c : cs) {
                    if (c.id != link) continue;
                    const auto acked = c.acked_ids();
                    return std::find(acked.begin(), acked.end(), message) != acked.end();
                }
                return false;
            },
            120s))
            << agent_->stderr_text();
    }
    // The build-log lines the cloud received for `build`, in order.
    std::vector<std::string> build_lines(const std::string& build) const {
        std::vector<std::string> lines;
        for (const auto& r : cloud_.requests_to("/agent/authenticated/builds/add-log")) {
            const auto body = common::json::parse_strict(r.body);
            if (!body) lines.push_back(r.body);
            else if (body->value("buildId", "") == build)
                lines.push_back(body->value("buildLogType", "") + ": " + body->value("message", ""));
        }
        return lines;
    }
    // How many times the cloud was told that `build` ended with `status`.
    std::size_t statuses(const std::string& status, const std::string& build) const {
        std::size_t n = 0;
        for (const auto& r : cloud_.requests_to("/agent/authenticated/builds/set-status/" + status))
            n += r.body == R"({"buildId":")" + build + R"("})";
        return n;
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
    bool channel_shows(const std::string& line) const {
        return eventually(
            [&] {
                const auto lines = channel_lines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            60s);
    }
    std::string app_reference() const { return env("VELMORA_TEST_REGISTRY") + "/" + env("VELMORA_TEST_APP_IMAGE"); }
    // The program from the cloud's registry with its bundle.
    common::json::Json manifest(const std::string& build) const {
        return test::registry_deployment(id_, "Demo", build, cloud_.base_url() + "/bundles/app.zip", "edge-9",
                                         {{"GREETING", "hi"}});
    }
    // The program image from a "custom" registry with the registry's login.
    common::json::Json external_manifest(const std::string& build) const {
        auto m = manifest(build);
        auto& data = m["data"];
        data.erase("registry");
        data["program"].erase("bundleUrl");
        data["deploymentType"] = "external-container-image";
        data["imageSource"] = {{"provider", "custom"},
                               {"registryHost", env("VELMORA_TEST_REGISTRY")},
                               {"repositoryPath", "velmora/app"},
                               {"imageTag", "latest"},
                               {"imageReference", app_reference()},
                               {"credentials",
                                {{"username", env("VELMORA_TEST_REGISTRY_USER")},
                                 {"accessToken", env("VELMORA_TEST_REGISTRY_PASSWORD")}}}};
        return m;
    }
    bool container_exists() { return static_cast<bool>(test::run_async(docker_.inspect_container(id_))); }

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
    deploy(link, manifest("build-1"));
    const auto inspected = test::run_async(docker_.inspect_container(id_));
    ASSERT_TRUE(inspected) << inspected.error().display() << agent_->stderr_text();
    EXPECT_EQ(
        build_lines("build-1"),
        (std::vector<std::string>{
            "info: [Agent] Received deployment request. Agent version is 1.0.25.",
            "info: [Agent] Pulling down image from Quorvan's servers. This may take some time depending on their size.",
            "info: [Agent] Stopping existing program, if required.",
            "info: [Agent] Starting container " + inspected->id + " on device.",
            "info: [Agent] Done.",
        }));
    EXPECT_EQ(statuses("completed", "build-1"), 1u);
    EXPECT_EQ(statuses("failed", "build-1"), 0u);
    EXPECT_TRUE(inspected->state && inspected->state->running);
    EXPECT_EQ(inspected->labels, (std::map<std::string, std::string>{{"qrv.app.isVisible", "true"},
                                                                     {"qrv.app.appUrl", "http://localhost:8080"},
                                                                     {"qrv.app.appIcon", "none"},
                                                                     {"qrv.app.appName", "Demo"}}));
    EXPECT_EQ(host_settings(id_), "[\"/opt/quorvan/programs/" + id_ + ":/usr/src/app:rw\"] host true always\n");
    EXPECT_TRUE(std::filesystem::exists("/opt/quorvan/programs/" + id_ + "/init.sh"));

    // The banner and the program's own line arrive on its channel.
    ASSERT_TRUE(channel_shows("hello from the bundle\n")) << agent_->stderr_text();
    EXPECT_THAT(channel_lines(),
                testing::Contains(testing::MatchesRegex("########### Deployment ID build-1 Deployed #############")));
    // The state report shows it running.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& r : cloud_.requests_to("/agent/authenticated/programs/report-status"))
                if (r.body.find(R"("state":"running")") != std::string::npos) return true;
            return false;
        },
        30s));
}

TEST_F(DeploymentAgentTest, AnExternalImageFromACustomRegistryRunsWithoutABind) {
    start_agent();
    const auto link = consumer();
    ASSERT_NE(link, 0u);
    deploy(link, external_manifest("build-x"));
    const auto inspected = test::run_async(docker_.inspect_container(id_));
    ASSERT_TRUE(inspected) << inspected.error().display() << agent_->stderr_text();
    EXPECT_EQ(build_lines("build-x"), (std::vector<std::string>{
                                          "info: [Agent] Received deployment request. Agent version is 1.0.25.",
                                          "info: [Agent] Pulling external container image " + app_reference() +
                                              ". This may take some time depending on its size.",
                                          "info: [Agent] Stopping existing program, if required.",
                                          "info: [Agent] Starting container " + inspected->id + " on device.",
                                          "info: [Agent] Done.",
                                      }));
    EXPECT_EQ(statuses("completed", "build-x"), 1u);
    EXPECT_EQ(statuses("failed", "build-x"), 0u);
    EXPECT_TRUE(inspected->state && inspected->state->running);
    EXPECT_EQ(inspected->labels.at("qrv.app.appName"), "Demo");
    EXPECT_EQ(host_settings(id_), "null host true always\n");
    // The image's own command runs, with nothing bound at its working directory.
    EXPECT_TRUE(channel_shows("external image\n")) << agent_->stderr_text();
}

TEST_F(DeploymentAgentTest, ARedeployReplacesTheRunningContainer) {
    start_agent();
    const auto link = consumer();
    ASSERT_NE(link, 0u);
    deploy(link, external_manifest("build-1"));
    const auto first = test::run_async(docker_.inspect_container(id_));
    ASSERT_TRUE(first) << first.error().display() << agent_->stderr_text();
    ASSERT_TRUE(first->state && first->state->running);

    deploy(link, external_manifest("build-2"));
    const auto second = test::run_async(docker_.inspect_container(id_));
    ASSERT_TRUE(second) << second.error().display() << agent_->stderr_text();
    EXPECT_NE(second->id, first->id);
    EXPECT_TRUE(second->state && second->state->running);
    const auto old = test::run_async(docker_.inspect_container(first->id));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().status, std::uint16_t{404});
    EXPECT_EQ(build_lines("build-2").back(), "info: [Agent] Done.");
    EXPECT_EQ(statuses("completed", "build-2"), 1u);
}

// A program that prints far faster than its channel's pacing, redeployed and
// then stopped while its log is behind: every line of both runs reaches the
// channel before its container goes, each line once.
TEST_F(DeploymentAgentTest, NoLineIsLostOrRepeatedWhenAProgramBehindItsChannelIsRedeployedOrStopped) {
    constexpr int kLines = 2000;
    cloud_.route(
        "GET", "/bundles/app.zip",
        test::Reply{200,
                    test::zip::write({test::zip::file("init.sh", "i=1; while [ $i -le " + std::to_string(kLines) +
                                                                     " ]; do echo \"$GREETING n$i\"; i=$((i+1)); done\n"
                                                                     "trap 'exit 0' TERM\n"
                                                                     "while true; do sleep 1; done\n")})});
    start_agent();
    const auto link = consumer();
    ASSERT_NE(link, 0u);
    auto first = manifest("build-a");
    first["data"]["program"]["environmentVariables"] = {{"GREETING", "a"}};
    deploy(link, first);
    // At once, while run a's log is far behind: its removal waits for it.
    auto second = manifest("build-b");
    second["data"]["program"]["environmentVariables"] = {{"GREETING", "b"}};
    deploy(link, second);
    const auto stop = gateway_.push(link, R"({"type":"request:stop-program","data":{"programId":")" + id_ + R"("}})");
    ASSERT_TRUE(gateway_.wait_until(
        [&](const auto& cs) {
            for (const auto& c : cs) {
                const auto acked = c.acked_ids();
                if (c.id == link && std::find(acked.begin(), acked.end(), stop) != acked.end()) return true;
            }
            return false;
        },
        180s))
        << agent_->stderr_text();

    std::vector<std::string> expected;
    for (const char* run : {"a", "b"})
        for (int i = 1; i <= kLines; ++i) expected.push_back(fmt::format("{} n{}\n", run, i));
    const auto program_lines = [&] {
        std::vector<std::string> out;
        for (const auto& l : channel_lines())
            if (l.starts_with("a n") || l.starts_with("b n")) out.push_back(l);
        return out;
    };
    // Sent before the stop was done; the gateway may still be reading the last frames.
    EXPECT_TRUE(eventually([&] { return program_lines().size() >= expected.size(); }, 10s))
        << program_lines().size() << "\n"
        << agent_->stderr_text();
    EXPECT_EQ(program_lines(), expected);
}

// Each failure ends its build with its own error line, which marks the build
// failed once, and leaves no container behind.
TEST_F(DeploymentAgentTest, AFailedDeploymentEndsItsBuildOnceAndLeavesNoContainer) {
    using common::json::Json;
    struct Case {
        const char* what;
        std::function<void(Json& manifest)> arrange;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a pull of an image that does not exist",
         [this](Json& m) {
             m = manifest("build-pull");
             m["data"]["program"]["imageName"] = "velmora/missing:latest";
         },
         "Deployment failed. Could not perform image pull step successfully."},
        {"a bundle that is not found",
         [this](Json& m) {
             m = manifest("build-bundle");
             m["data"]["program"]["bundleUrl"] = cloud_.base_url() + "/bundles/missing.zip";
         },
         "Deployment failed. Could not perform un-bundle step successfully."},
        {"a wrong registry password",
         [this](Json& m) {
             m = external_manifest("build-password");
             m["data"]["imageSource"]["credentials"]["accessToken"] = "not-the-password";
         },
         "Deployment failed. Could not perform external image pull step successfully."},
        {"an unsupported provider",
         [this](Json& m) {
             m = external_manifest("build-provider");
             m["data"]["imageSource"]["provider"] = "quay";
         },
         "Deployment failed. Unsupported external container image provider 'quay'."},
        {"a failed program list",
         [this](Json& m) {
             m = manifest("build-programs");
             cloud_.route("GET", "/agent/authenticated/programs", test::Reply::json(500, "{}"));
         },
         "Deployment failed. Could not get device programs."},
        {"a container that cannot be created",
         [this](Json& m) {
             m = external_manifest("build-create");
             m["data"]["program"]["environmentVariables"] = {{"", "x"}};
         },
         "Deployment failed. Could not create container: Docker answered with status code 400: "
         "invalid environment variable: =x"},
    };
    start_agent();
    const auto link = consumer();
    ASSERT_NE(link, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json m;
        c.arrange(m);
        const std::string build = m["data"]["buildId"];
        deploy(link, m);
        const auto lines = build_lines(build);
        ASSERT_FALSE(lines.empty()) << agent_->stderr_text();
        EXPECT_EQ(lines.back(), "error: [Agent] " + c.line);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("error:"); }), 1);
        EXPECT_EQ(statuses("failed", build), 1u);
        EXPECT_EQ(statuses("completed", build), 0u);
        EXPECT_FALSE(container_exists());
        cloud_.route("GET", "/agent/authenticated/programs", programs());
    }
}

// A stop (SIGTERM or SIGINT) while a deployment is held at its image pull by
// a registry that takes connections and never answers. Meanwhile the local
// page still answers; then the build ends failed with the reason, and the
// agent exits with status 0.
TEST_F(DeploymentAgentTest, AStopEndsTheBuildInFlightAndTheAgentExitsCleanly) {
    const test::LoopbackServer silent_registry;  // listening, never accepting
    const std::string registry = "127.0.0.1:" + std::to_string(silent_registry.port());
    const auto http_port = test::free_loopback_port();
    test::write_config(cwd_, {{"api_base_url", cloud_.base_url()},
                              {"queue_consumer_base_url", gateway_.consumer_base()},
                              {"queue_producer_base_url", gateway_.producer_base()},
                              {"http_port", std::to_string(http_port)}});
    std::size_t last_link = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(sig));
        start_agent();
        std::size_t link = 0;
        ASSERT_TRUE(gateway_.wait_until([&](const auto& cs) {
            for (const auto& c : cs)
                if (c.id > last_link && c.upgraded && c.path().find("/cc-channel/") != std::string::npos) link = c.id;
            return link != 0;
        })) << agent_->stderr_text();
        last_link = link;
        const std::string build = "build-stop-" + std::to_string(sig);
        auto m = external_manifest(build);
        m["data"]["imageSource"]["registryHost"] = registry;
        m["data"]["imageSource"]["imageReference"] = registry + "/velmora/app:latest";
        gateway_.push(link, common::json::to_text(m));
        ASSERT_TRUE(agent_->wait_for_stderr("INFO: Attempting to pull image: " + registry + "/velmora/app:latest"))
            << agent_->stderr_text();

        const auto state = test::exchange(http_port, test::request("GET", "/state"));
        EXPECT_EQ(state ? state->body : "no answer", R"({"state":"online"})");

        ASSERT_EQ(::kill(agent_->pid(), sig), 0);
        EXPECT_EQ(agent_->wait_exit(15s), 0) << agent_->stderr_text();
        const auto lines = build_lines(build);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "error: [Agent] Deployment failed. The agent is stopping.");
        EXPECT_EQ(statuses("failed", build), 1u);
        EXPECT_EQ(statuses("completed", build), 0u);
    }
}

}  // namespace
}  // namespace velmora
