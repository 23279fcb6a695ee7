#pragma once
// Amazon ECR: a short-lived registry password from the GetAuthorizationToken
// operation (JSON 1.1 protocol, signed with AWS Signature Version 4) made
// with the user's static access key.

#include "parts/deploy/registry/registry.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::parts::deploy::registry::ecr {

struct Options {
    // Scheme, host and port that replace the region's endpoint (the
    // "ecr_endpoint_url" setting; tests point it at a local server).
    std::optional<std::string> endpoint_url;
    // Over the whole call.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

// "https://api.ecr.{region}.amazonaws.com" (".amazonaws.com.cn" in the China
// regions).
std::string endpoint_for_region(std::string_view region);

// A region name becomes part of the host that the signed request goes to, so
// only [a-z0-9-]+ is taken.
bool is_valid_region(std::string_view region);

boost::asio::awaitable<CredentialsResult> credentials(manifest::ExternalContainerImageSource source,
                                                      Options options = {});

// The user name and password of a token (Base64 of "user:password").
Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

}  // namespace velmora::parts::deploy::registry::ecr
