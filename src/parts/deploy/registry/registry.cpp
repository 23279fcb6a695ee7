/*
 * Chooses the credential builder by the source's provider name and supplies the helpers those
 * builders share. The settings are loaded only in the branches that need them, and an unknown
 * provider ends in an error.
 */
#include "parts/deploy/registry/registry.hpp"

#include "common/base64.hpp"
#include "parts/config.hpp"
#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"

#include <fmt/format.h>

namespace velmora::parts::deploy::registry {

// Returns a copy, so the manifest value is left as it was and callers may move the result.
Result<std::string> require_string(const std::optional<std::string>& value, std::string_view path) {
    if (!value || value->empty()) return fail(fmt::format("{} is required.", path));
    return *value;
}

// For example, "user" and "pass" are joined to "user:pass" and give "dXNlcjpwYXNz".
std::string docker_auth_value(std::string_view username, std::string_view secret) {
    std::string plain;
    plain.reserve(username.size() + 1 + secret.size());
    plain.append(username).append(":").append(secret);
    return common::base64::encode(plain, common::base64::kStandard);
}

boost::asio::awaitable<CredentialsResult> external_image_credentials(manifest::ExternalContainerImageSource source,
                                                                     config::ConfigSource config) {
    const std::string& provider = source.provider;
    // The empty address is not used: docker_compatible reads it for "docker-hub" only.
    if (provider == "custom") co_return docker_compatible::credentials(source, {});
    if (provider == "docker-hub")
        co_return docker_compatible::credentials(source, config.load().docker_hub_server_address());
    if (provider == "azure-container-registry") co_return azure::credentials(source);
    if (provider == "amazon-ecr") {
        ecr::Options options;
        // An empty setting counts as unset, so the region's own endpoint applies.
        if (auto url = config.load().get_string("ecr_endpoint_url"); url && !url->empty())
            options.endpoint_url = std::move(*url);
        // `provider` refers into `source` and must not be read after this move.
        co_return co_await ecr::credentials(std::move(source), std::move(options));
    }
    co_return fail(fmt::format("Unsupported external container image provider '{}'.", provider));
}

}  // namespace velmora::parts::deploy::registry
