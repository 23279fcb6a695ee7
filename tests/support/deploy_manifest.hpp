#pragma once
// "deploy:advise" as the cloud sends it for a program from the test registry
// (scripts/test-services) with a bundle: for tests and benchmarks that deploy
// through the running agent.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace velmora::test {

inline nlohmann::json registry_deployment(const std::string& program, const std::string& name, const std::string& build,
                                          const std::string& bundle_url, const std::string& device_name,
                                          nlohmann::json environment) {
    const auto env = [](const char* n) -> std::string {
        const char* v = std::getenv(n);
        return v ? v : "";
    };
    return {{"type", "deploy:advise"},
            {"data",
             {{"deviceName", device_name},
              {"buildId", build},
              {"registry",
               {{"host", env("VELMORA_TEST_REGISTRY")},
                {"username", env("VELMORA_TEST_REGISTRY_USER")},
                {"password", env("VELMORA_TEST_REGISTRY_PASSWORD")}}},
              {"program",
               {{"id", program},
                {"name", name},
                {"bundleUrl", bundle_url},
                {"imageName", env("VELMORA_TEST_APP_IMAGE")},
                {"environmentVariables", std::move(environment)}}},
              {"accessibility",
               {{"isVisibleOnDeviceAppScreen", true},
                {"deviceScreenAppUrl", "http://localhost:8080"},
                {"appIcon", nullptr}}}}}};
}

}  // namespace velmora::test
