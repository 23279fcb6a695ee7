// The deployment manifest reader on arbitrary JSON text, in both its object
// and array forms: it fails cleanly or gives a manifest whose debug form never
// shows a secret.

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "parts/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <string_view>

using velmora::parts::manifest::DeploymentManifest;

namespace {

constexpr std::string_view kSecretMark = "S3CR3T";

// With every secret field (and every environment value) set to a marker and
// every other text neutral, the debug form must not show the marker.
void check_debug_form(DeploymentManifest m) {
    const auto mark = [](auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) field = kSecretMark;
        else if (field) *field = kSecretMark;
    };
    const auto neutral = [](auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) field = "x";
        else if (field) *field = "x";
    };
    neutral(m.deployment_type);
    neutral(m.device_name);
    neutral(m.build_id);
    if (m.registry) {
        neutral(m.registry->host);
        neutral(m.registry->username);
        mark(m.registry->password);
    }
    for (auto* f : {&m.program.id, &m.program.name, &m.program.image_name}) neutral(*f);
    neutral(m.program.bundle_url);
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < m.program.environment_variables.size(); ++i)
        env.emplace("k" + std::to_string(i), std::string(kSecretMark));
    m.program.environment_variables = std::move(env);
    if (m.image_source) {
        auto& s = *m.image_source;
        for (auto* f : {&s.provider, &s.registry_host, &s.repository_path, &s.image_tag, &s.image_reference})
            neutral(*f);
        if (s.credentials) {
            auto& c = *s.credentials;
            for (auto* f : {&c.username, &c.aws_account_id, &c.region, &c.aws_access_key_id, &c.client_id}) neutral(*f);
            for (auto* f : {&c.access_token, &c.aws_secret_access_key, &c.client_secret}) mark(*f);
        }
    }
    neutral(m.accessibility.device_screen_app_url);
    neutral(m.accessibility.app_icon);
    std::ostringstream os;
    os << m;
    FUZZ_CHECK(os.str().find(kSecretMark) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = velmora::common::json::parse_strict(text);
    if (!parsed) return 0;
    auto first = DeploymentManifest::deserialize(*parsed);
    auto second = DeploymentManifest::deserialize(*parsed);
    FUZZ_CHECK(first.has_value() == second.has_value());
    if (first) {
        FUZZ_CHECK(*first == *second);
        check_debug_form(*first);
    }
    return 0;
}
