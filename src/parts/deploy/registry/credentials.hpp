#pragma once
// The registry login sent to the Docker daemon with an image pull (its
// "X-Registry-Auth" authentication configuration). Every field is optional;
// its JSON key is the field's name. The values are secrets of the user's
// registry account: they go into the pull request's header and nowhere else.

#include <optional>
#include <string>

namespace velmora::parts::deploy::registry {

struct RegistryCredentials {
    std::optional<std::string> username;
    std::optional<std::string> password;       // password or access token
    std::optional<std::string> auth;           // Base64 of "username:password"
    std::optional<std::string> email;          // never set by the agent
    std::optional<std::string> serveraddress;  // the registry's address
    std::optional<std::string> identitytoken;  // never set by the agent
    std::optional<std::string> registrytoken;  // never set by the agent

    bool operator==(const RegistryCredentials&) const = default;
};

}  // namespace velmora::parts::deploy::registry
