#pragma once
// Registries that take a user name and an access token: a custom registry
// ("custom") and Docker Hub ("docker-hub").

#include "parts/deploy/registry/registry.hpp"

#include <string_view>

namespace velmora::parts::deploy::registry::docker_compatible {

// None without "credentials" (an anonymous pull). The server address is
// `docker_hub_server_address` for "docker-hub", the source's "registryHost"
// otherwise.
CredentialsResult credentials(const manifest::ExternalContainerImageSource& source,
                              std::string_view docker_hub_server_address);

}  // namespace velmora::parts::deploy::registry::docker_compatible
