#pragma once
// Containers of the test image on the real test daemon (scripts/test-services),
// removed again when the test ends. Header-only: the tests that use it link
// the Docker client (velmora_deploy).

#include "parts/deploy/docker/client.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// For SetUp: skips the test when `missing` names what it needs and lacks;
// with CI=true it fails instead.
inline void require_or_skip(const std::string& missing) {
    if (missing.empty()) return;
    if (env_or_empty("CI") == "true") FAIL() << "CI must run this test, but: " << missing;
    GTEST_SKIP() << missing;
}

inline std::string missing_test_daemon() {
    if (env_or_empty("VELMORA_TEST_DOCKER") == "1") return "";
    return "no test Docker daemon: run scripts/test, or `scripts/test-services start DIR` and export the "
           "variables of DIR/env";
}

class TestContainers {
public:
    explicit TestContainers(std::string prefix) : prefix_(std::move(prefix)) {}
    ~TestContainers() {
        for (const auto& n : names_) (void)run_async(docker_.remove_container(n, {false, true, false}));
    }
    TestContainers(const TestContainers&) = delete;
    TestContainers& operator=(const TestContainers&) = delete;

    // A container named <prefix><suffix> that idles with these labels; started when asked.
    void run(const std::string& suffix, std::map<std::string, std::string> labels, bool start = true) {
        parts::deploy::docker::ContainerConfig config;
        config.image = env_or_empty("VELMORA_TEST_IMAGE");
        // Exits at once on SIGTERM, so that a stop does not wait for the daemon's kill.
        config.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.1; done"};
        config.labels = std::move(labels);
        const auto n = prefix_ + suffix;
        auto created = run_async(docker_.create_container(n, "", config));
        ASSERT_TRUE(created) << created.error().display();
        names_.push_back(n);
        if (start) {
            ASSERT_TRUE(run_async(docker_.start_container(n)));
        }
    }

private:
    std::string prefix_;
    std::vector<std::string> names_;
    parts::deploy::docker::Client docker_ = parts::deploy::docker::Client::connect_with_local_defaults();
};

}  // namespace velmora::test
