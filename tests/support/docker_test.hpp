#pragma once
// A fixture for tests against the real test Docker daemon (scripts/test-services,
// started by scripts/test): it skips the test when no daemon runs (and fails it
// under CI, which must run it), points the log-position files at a temporary
// directory, names containers after the test, and removes them afterwards.

#include "parts/deploy/docker/client.hpp"
#include "parts/settings.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::test {

class DockerTest : public ::testing::Test {
public:
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "";
    }

    // Exits at once on SIGTERM, so that a stop does not wait for the daemon's kill.
    static std::vector<std::string> idle_command() {
        return {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.1; done"};
    }

protected:
    void SetUp() override {
        if (env("VELMORA_TEST_DOCKER") != "1") {
            if (env("CI") == "true") FAIL() << "CI must run the Docker tests, but no test daemon was started";
            GTEST_SKIP() << "No test Docker daemon: run scripts/test, or `scripts/test-services start DIR` "
                            "and export the variables of DIR/env";
        }
        parts::settings::update([&](auto& record) { record.log_positions_dir = tmp_ / "log_positions"; });
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = fmt::format("vt-{}-{}-", info->name(), ::getpid());
    }
    void TearDown() override {
        for (const auto& n : created_) (void)run_async(docker_.remove_container(n, {false, true, false}));
        parts::settings::reset();
    }

    std::string name(const std::string& suffix) const { return prefix_ + suffix; }

    // Creates (and, when asked, starts) a container of the test image.
    std::string make(const std::string& suffix, std::vector<std::string> cmd, bool start, bool tty = false) {
        parts::deploy::docker::ContainerConfig config;
        config.image = env("VELMORA_TEST_IMAGE");
        config.cmd = std::move(cmd);
        if (tty) config.tty = true;
        const std::string n = name(suffix);
        auto created = run_async(docker_.create_container(n, "", config));
        EXPECT_TRUE(created) << created.error().display();
        created_.push_back(n);
        if (start) {
            EXPECT_TRUE(run_async(docker_.start_container(n)));
        }
        return n;
    }

    std::string state_of(const std::string& n) {
        auto inspected = run_async(docker_.inspect_container(n));
        return inspected && inspected->state ? inspected->state->status : "missing";
    }

    TempDir tmp_;
    std::string prefix_;
    std::vector<std::string> created_;
    parts::deploy::docker::Client docker_ = parts::deploy::docker::Client::connect_with_local_defaults();
};

}  // namespace velmora::test
