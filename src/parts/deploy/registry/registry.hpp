#pragma once
// Registry credentials for the external-image path: the manifest's image
// source becomes the login that the image pull sends to the Docker daemon.
// Credential values are secrets: error texts name fields, never values.

#include "common/result.hpp"
#include "parts/config.hpp"
#include "parts/deploy/registry/credentials.hpp"
#include "parts/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::deploy::registry {

// Credentials, none (an anonymous pull), or the error text that the
// deployment reports as "Deployment failed. {}".
using CredentialsResult = Result<std::optional<RegistryCredentials>>;

// By "imageSource"."provider": "custom" and "docker-hub" (user name and access
// token, or none), "amazon-ecr" (a fresh token from Amazon ECR) and
// "azure-container-registry" (service principal). Reads the settings
// "docker_hub_server_address" and "ecr_endpoint_url" from `config`.
boost::asio::awaitable<CredentialsResult> external_image_credentials(manifest::ExternalContainerImageSource source,
                                                                     config::ConfigSource config);

// The text when present and not empty (white space counts as present),
// else the error "{path} is required.".
Result<std::string> require_string(const std::optional<std::string>& value, std::string_view path);

// Base64 (standard alphabet, padded) of "{username}:{secret}".
std::string docker_auth_value(std::string_view username, std::string_view secret);

}  // namespace velmora::parts::deploy::registry
