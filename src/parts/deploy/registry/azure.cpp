/*
 * Turns the source's client id and secret into a registry login, or returns an error that names
 * the missing field.
 */
#include "parts/deploy/registry/azure.hpp"

namespace velmora::parts::deploy::registry::azure {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source) {
    // Unlike in docker_compatible::credentials, absent credentials are an error here and do not
    // mean an anonymous pull.
    if (!source.credentials) return fail("imageSource.credentials is required for Azure Container Registry.");
    auto client_id = require_string(source.credentials->client_id, "imageSource.credentials.clientId");
    if (!client_id) return unexpected(std::move(client_id).error());
    auto secret = require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret");
    if (!secret) return unexpected(std::move(secret).error());

    // `auth` stays unset, so the login is carried by username and password alone.
    RegistryCredentials out;
    out.username = std::move(*client_id);
    out.password = std::move(*secret);
    out.serveraddress = source.registry_host;
    return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace velmora::parts::deploy::registry::azure
