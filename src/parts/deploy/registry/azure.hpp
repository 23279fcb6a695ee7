#pragma once
// Azure Container Registry with a service principal: the client id and
// secret are the registry login.

#include "parts/deploy/registry/registry.hpp"

namespace velmora::parts::deploy::registry::azure {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source);

}  // namespace velmora::parts::deploy::registry::azure
