/*
 * Turns registry credentials into the X-Registry-Auth header value and takes their secrets out of
 * texts. registry_auth_header() gathers the fields that are present, checks them and encodes their
 * JSON in Base64. scrub_secrets() calls it to build the same value again and look for that too, so
 * a change to the encoding carries over to the scrubbing.
 */
#include "parts/deploy/docker/registry_auth.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace velmora::parts::deploy::docker {

void insert_string(std::map<std::string, std::string>& fields, const std::string& key,
                   const std::optional<std::string>& value) {
    if (value) fields[key] = *value;
}

DockerResult<std::string> registry_auth_header(const registry::RegistryCredentials& c) {
    std::map<std::string, std::string> fields;  // ordered by key bytes, as the header wants
    insert_string(fields, "username", c.username);
    insert_string(fields, "password", c.password);
    insert_string(fields, "email", c.email);
    insert_string(fields, "serveraddress", c.serveraddress);
    insert_string(fields, "identitytoken", c.identitytoken);
    insert_string(fields, "registrytoken", c.registrytoken);
    if (!c.username || !c.password) insert_string(fields, "auth", c.auth);
    for (const auto& [key, value] : fields) {
        // dump() throws on a string that is not UTF-8, so such a value becomes an error here,
        // which names the key and not the value.
        if (!common::is_valid_utf8(value))
            return docker_fail(DockerError::Kind::Serialization,
                               "Could not serialise the registry credentials: \"" + key + "\" is not UTF-8");
    }
    const std::string text = nlohmann::json(fields).dump();
    return common::base64::encode(text, common::base64::kUrlSafe);
}

std::string scrub_secrets(std::string text, const registry::RegistryCredentials& c) {
    std::vector<std::string> secrets;
    for (const auto* value : {&c.password, &c.auth, &c.identitytoken, &c.registrytoken}) {
        if (!*value || (*value)->empty()) continue;
        secrets.push_back(**value);
        // As a JSON string holds it, without the quotes (a daemon's error body).
        if (common::is_valid_utf8(**value)) {
            // A password a"b appears as a\"b inside JSON, where the raw form would not match.
            // dump() returns 6 characters with the quotes, and substr(1, 4) keeps the inner ones.
            const std::string quoted = nlohmann::json(**value).dump();
            secrets.push_back(quoted.substr(1, quoted.size() - 2));
        }
    }
    if (secrets.empty()) return text;
    // Credentials with a value that is not UTF-8 have no header, and then only the values
    // themselves are looked for.
    if (auto header = registry_auth_header(c)) secrets.push_back(std::move(*header));
    // The longest first, so that no part of a longer secret is left behind.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    static constexpr std::string_view kRedacted = "<redacted>";
    for (const auto& secret : secrets) {
        // The search resumes behind the marker; otherwise a secret such as "red" would be found
        // inside it again without end.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
            text.replace(at, secret.size(), kRedacted);
    }
    return text;
}

DockerError scrub_secrets(DockerError error, const registry::RegistryCredentials& c) {
    error.message = scrub_secrets(std::move(error.message), c);
    return error;
}

}  // namespace velmora::parts::deploy::docker
