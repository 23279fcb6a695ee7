#include "parts/manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>

namespace velmora::parts::manifest {
namespace {

using nlohmann::json;

json base_manifest() {
    return json::parse(R"({
      "deploymentType": "external-container-image",
      "deviceName": "edge-7",
      "buildId": "b-1",
      "registry": {"host": "reg.example:5000", "username": "u", "password": "reg-pass"},
      "program": {"id": "p1", "name": "App", "bundleUrl": "https://x/b.zip", "imageName": "img",
                  "environmentVariables": {"A": "1", "B": ""}},
      "imageSource": {"provider": "custom", "registryHost": "r.example", "repositoryPath": "team/app",
                      "imageTag": "v1", "imageReference": "r.example/team/app:v1",
                      "credentials": {"username": "cu", "accessToken": "tok-secret"}},
      "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://a", "appIcon": null}
    })");
}

struct Row {
    const char* name;
    std::function<void(json&)> edit;
    bool ok;
    std::function<void(const DeploymentManifest&)> check = nullptr;
};

TEST(ManifestTest, ReadsTheObjectForm) {
    auto m = DeploymentManifest::deserialize(base_manifest());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->deployment_type, "external-container-image");
    EXPECT_EQ(m->device_name, "edge-7");
    EXPECT_EQ(m->build_id, "b-1");
    EXPECT_EQ(m->registry, (DeploymentManifestRegistry{"reg.example:5000", "u", "reg-pass"}));
    EXPECT_EQ(m->program.id, "p1");
    EXPECT_EQ(m->program.name, "App");
    EXPECT_EQ(m->program.bundle_url, "https://x/b.zip");
    EXPECT_EQ(m->program.image_name, "img");
    EXPECT_EQ(m->program.environment_variables, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
    ASSERT_TRUE(m->image_source);
    EXPECT_EQ(m->image_source->provider, "custom");
    EXPECT_EQ(m->image_source->registry_host, "r.example");
    EXPECT_EQ(m->image_source->repository_path, "team/app");
    EXPECT_EQ(m->image_source->image_tag, "v1");
    EXPECT_EQ(m->image_source->image_reference, "r.example/team/app:v1");
    ExternalContainerImageCredentials creds;
    creds.username = "cu";
    creds.access_token = "tok-secret";
    EXPECT_EQ(m->image_source->credentials, creds);
    EXPECT_EQ(m->accessibility, (DeploymentManifestAccessibility{true, "http://a", std::nullopt}));
}

TEST(ManifestTest, Table) {
    auto erase = [](const char* k) { return [k](json& j) { j.erase(k); }; };
    auto set = [](json::json_pointer p, json v) { return [p, v](json& j) { j[p] = v; }; };
    using P = json::json_pointer;
    const Row rows[] = {
        // Whole value
        {"data null", [](json& j) { j = nullptr; }, false},
        {"data text", [](json& j) { j = "manifest"; }, false},
        {"data number", [](json& j) { j = 7; }, false},
        {"data true", [](json& j) { j = true; }, false},
        {"unknown keys everywhere",
         [](json& j) {
             j["extra"] = {1, 2};
             j["program"]["x"] = nullptr;
             j["imageSource"]["credentials"]["y"] = 5;
             j["accessibility"]["z"] = "w";
         },
         true, [](const DeploymentManifest& m) { EXPECT_EQ(m.program.id, "p1"); }},
        {"keys are case-sensitive", [](json& j) { j["BuildId"] = j["buildId"]; j.erase("buildId"); }, false},
        // deploymentType
        {"deploymentType absent", erase("deploymentType"), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.deployment_type, std::nullopt); }},
        {"deploymentType null", set(P("/deploymentType"), nullptr), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.deployment_type, std::nullopt); }},
        {"deploymentType number", set(P("/deploymentType"), 1), false},
        // required texts
        {"deviceName absent", erase("deviceName"), false},
        {"deviceName null", set(P("/deviceName"), nullptr), false},
        {"deviceName number", set(P("/deviceName"), 12), false},
        {"buildId absent", erase("buildId"), false},
        {"empty deviceName reads", set(P("/deviceName"), ""), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.device_name, ""); }},
        // registry
        {"registry absent", erase("registry"), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.registry, std::nullopt); }},
        {"registry null", set(P("/registry"), nullptr), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.registry, std::nullopt); }},
        {"registry text", set(P("/registry"), "reg"), false},
        {"registry without password", [](json& j) { j["registry"].erase("password"); }, false},
        {"registry password null", set(P("/registry/password"), nullptr), false},
        {"registry as array", set(P("/registry"), json::array({"h", "u", "p"})), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.registry, (DeploymentManifestRegistry{"h", "u", "p"})); }},
        {"registry array too short", set(P("/registry"), json::array({"h", "u"})), false},
        {"registry array too long", set(P("/registry"), json::array({"h", "u", "p", "x"})), false},
        // program
        {"program absent", erase("program"), false},
        {"program null", set(P("/program"), nullptr), false},
        {"program id number", set(P("/program/id"), 3), false},
        {"bundleUrl null", set(P("/program/bundleUrl"), nullptr), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.program.bundle_url, std::nullopt); }},
        {"environment absent", [](json& j) { j["program"].erase("environmentVariables"); }, true,
         [](const DeploymentManifest& m) { EXPECT_TRUE(m.program.environment_variables.empty()); }},
        {"environment null", set(P("/program/environmentVariables"), nullptr), false},
        {"environment value number", set(P("/program/environmentVariables/A"), 1), false},
        {"environment value null", set(P("/program/environmentVariables/A"), nullptr), false},
        {"environment as array", set(P("/program/environmentVariables"), json::array({"A=1"})), false},
        {"program array of 4", set(P("/program"), json::array({"i", "n", nullptr, "img"})), true,
         [](const DeploymentManifest& m) {
             EXPECT_EQ(m.program.id, "i");
             EXPECT_EQ(m.program.name, "n");
             EXPECT_EQ(m.program.bundle_url, std::nullopt);
             EXPECT_EQ(m.program.image_name, "img");
             EXPECT_TRUE(m.program.environment_variables.empty());
         }},
        {"program array of 5", set(P("/program"), json::array({"i", "n", "u", "img", {{"K", "V"}}})), true,
         [](const DeploymentManifest& m) {
             EXPECT_EQ(m.program.bundle_url, "u");
             EXPECT_EQ(m.program.environment_variables.at("K"), "V");
         }},
        {"program array of 5 with null environment", set(P("/program"), json::array({"i", "n", "u", "img", nullptr})),
         false},
        {"program array of 3", set(P("/program"), json::array({"i", "n", nullptr})), false},
        {"program array of 6", set(P("/program"), json::array({"i", "n", nullptr, "img", json::object(), 1})), false},
        // accessibility
        {"visibility as the text true", set(P("/accessibility/isVisibleOnDeviceAppScreen"), "true"), false},
        {"visibility as 1", set(P("/accessibility/isVisibleOnDeviceAppScreen"), 1), false},
        {"visibility absent", [](json& j) { j["accessibility"].erase("isVisibleOnDeviceAppScreen"); }, false},
        {"visibility false", set(P("/accessibility/isVisibleOnDeviceAppScreen"), false), true,
         [](const DeploymentManifest& m) { EXPECT_FALSE(m.accessibility.is_visible_on_device_app_screen); }},
        {"accessibility absent", erase("accessibility"), false},
        {"accessibility as array", set(P("/accessibility"), json::array({false, "u", "i"})), true,
         [](const DeploymentManifest& m) {
             EXPECT_EQ(m.accessibility, (DeploymentManifestAccessibility{false, "u", "i"}));
         }},
        {"accessibility array without optional positions", set(P("/accessibility"), json::array({false})), false},
        // imageSource
        {"imageSource absent", erase("imageSource"), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.image_source, std::nullopt); }},
        {"imageSource null", set(P("/imageSource"), nullptr), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.image_source, std::nullopt); }},
        {"imageSource without imageTag", [](json& j) { j["imageSource"].erase("imageTag"); }, false},
        {"imageSource provider null", set(P("/imageSource/provider"), nullptr), false},
        {"imageSource as array without credentials position",
         set(P("/imageSource"), json::array({"custom", "h", "r", "t", "ref"})), false},
        {"imageSource as array", set(P("/imageSource"), json::array({"custom", "h", "r", "t", "ref", nullptr})), true,
         [](const DeploymentManifest& m) {
             EXPECT_EQ(m.image_source->image_reference, "ref");
             EXPECT_EQ(m.image_source->credentials, std::nullopt);
         }},
        // credentials
        {"credentials empty object", set(P("/imageSource/credentials"), json::object()), true,
         [](const DeploymentManifest& m) {
             EXPECT_EQ(m.image_source->credentials, ExternalContainerImageCredentials{});
         }},
        {"credentials null", set(P("/imageSource/credentials"), nullptr), true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.image_source->credentials, std::nullopt); }},
        {"credentials absent", [](json& j) { j["imageSource"].erase("credentials"); }, true,
         [](const DeploymentManifest& m) { EXPECT_EQ(m.image_source->credentials, std::nullopt); }},
        {"credentials field number", set(P("/imageSource/credentials/region"), 1), false},
        {"credentials text", set(P("/imageSource/credentials"), "secret"), false},
        {"credentials as array of 8",
         set(P("/imageSource/credentials"),
             json::array({nullptr, nullptr, "acct", "eu-west-1", "AKID", "SK", nullptr, nullptr})),
         true,
         [](const DeploymentManifest& m) {
             const auto& c = *m.image_source->credentials;
             EXPECT_EQ(c.aws_account_id, "acct");
             EXPECT_EQ(c.region, "eu-west-1");
             EXPECT_EQ(c.aws_access_key_id, "AKID");
             EXPECT_EQ(c.aws_secret_access_key, "SK");
             EXPECT_EQ(c.username, std::nullopt);
         }},
        {"credentials as array of 7",
         set(P("/imageSource/credentials"), json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})),
         false},
    };
    for (const auto& row : rows) {
        json j = base_manifest();
        row.edit(j);
        auto m = DeploymentManifest::deserialize(j);
        EXPECT_EQ(m.has_value(), row.ok) << row.name << (m ? "" : ": " + m.error().message);
        if (m && row.check) {
            SCOPED_TRACE(row.name);
            row.check(*m);
        }
    }
}

TEST(ManifestTest, ArrayFormOfTheWholeManifest) {
    const json program = json::array({"p", "n", nullptr, "img"});
    const json access = json::array({true, nullptr, nullptr});
    auto m = DeploymentManifest::deserialize(json::array({nullptr, "dev", "b", nullptr, program, nullptr, access}));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->device_name, "dev");
    EXPECT_EQ(m->build_id, "b");
    EXPECT_EQ(m->registry, std::nullopt);
    EXPECT_EQ(m->program.image_name, "img");
    EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);

    const json bad[] = {
        json::array({nullptr, "dev", "b", nullptr, program, nullptr}),                   // 6 positions
        json::array({nullptr, "dev", "b", nullptr, program, nullptr, access, nullptr}),  // 8 positions
        json::array({nullptr, nullptr, "b", nullptr, program, nullptr, access}),         // null deviceName
        json::array({nullptr, "dev", "b", nullptr, nullptr, nullptr, access}),           // null program
        json::array(),
    };
    for (const auto& j : bad) EXPECT_FALSE(DeploymentManifest::deserialize(j)) << j.dump();
}

TEST(ManifestTest, NestedRecordsReadAlone) {
    EXPECT_TRUE(ExternalContainerImageCredentials::deserialize(json::object()));
    EXPECT_FALSE(ExternalContainerImageCredentials::deserialize(nullptr));
    EXPECT_FALSE(DeploymentManifestAccessibility::deserialize(json::array({"true", nullptr, nullptr})));
    auto p = DeploymentManifestProgram::deserialize(json::array({"i", "n", nullptr, "img"}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->environment_variables.empty());
}

TEST(ManifestTest, DebugFormHidesSecrets) {
    json j = base_manifest();
    j["imageSource"]["credentials"] = {{"username", "cu"},
                                       {"accessToken", "tok-secret"},
                                       {"awsSecretAccessKey", "aws-secret"},
                                       {"awsAccessKeyId", "AKID"},
                                       {"clientSecret", "client-secret"}};
    j["program"]["environmentVariables"] = {{"DB_PASSWORD", "env-secret"}};
    auto m = DeploymentManifest::deserialize(j);
    ASSERT_TRUE(m);
    std::ostringstream os;
    os << *m;
    const std::string text = os.str();
    for (const char* secret : {"reg-pass", "tok-secret", "aws-secret", "client-secret", "env-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    for (const char* shown :
         {"\"edge-7\"", "\"cu\"", "\"AKID\"", "password: <redacted>", "accessToken: <redacted>",
          "awsSecretAccessKey: <redacted>", "clientSecret: <redacted>", "\"DB_PASSWORD\"", "clientId: null"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in " << text;
    // GoogleTest prints values through the same form.
    EXPECT_EQ(testing::PrintToString(*m), text);
}

}  // namespace
}  // namespace velmora::parts::manifest
