/*
 * Builds a login from a user name and an access token; a source without credentials gives a
 * success that holds no login.
 */
#include "parts/deploy/registry/docker_compatible.hpp"

namespace velmora::parts::deploy::registry::docker_compatible {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source,
                              std::string_view docker_hub_server_address) {
    // Credentials that are present but lack a field go on to the checks below and fail, so a
    // half-filled login does not turn into an anonymous pull.
    if (!source.credentials) return std::optional<RegistryCredentials>();
    auto username = require_string(source.credentials->username, "imageSource.credentials.username");
    if (!username) return unexpected(std::move(username).error());
    auto token = require_string(source.credentials->access_token, "imageSource.credentials.accessToken");
    if (!token) return unexpected(std::move(token).error());

    RegistryCredentials out;
    // Has to come before the two moves below, which take the strings it reads.
    out.auth = docker_auth_value(*username, *token);
    out.username = std::move(*username);
    out.password = std::move(*token);
    out.serveraddress = source.provider == "docker-hub" ? std::string(docker_hub_server_address) : source.registry_host;
    return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace velmora::parts::deploy::registry::docker_compatible
