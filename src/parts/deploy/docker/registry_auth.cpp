#include "parts/deploy/docker/registry_auth.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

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
        if (!common::is_valid_utf8(value))
            return docker_fail(DockerError::Kind::Serialization,
                               "Could not serialise the registry credentials: \"" + key + "\" is not UTF-8");
    }
    const std::string text = nlohmann::json(fields).dump();
    return common::base64::encode(text, common::base64::kUrlSafe);
}

}  // namespace velmora::parts::deploy::docker
