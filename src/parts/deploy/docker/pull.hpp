#pragma once
// The authenticated image pull that the agent writes itself on the daemon's
// Unix socket; its answer is read by pull_response.hpp.

#include "parts/deploy/docker/client.hpp"
#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velmora::parts::deploy::docker {

// application/x-www-form-urlencoded byte serialisation: ASCII letters, digits
// and "*-._" kept, space as "+", every other byte as "%XX" (upper case).
std::string form_urlencode(std::string_view bytes);

// The request bytes: request line, headers, empty line, no body.
std::string pull_request_text(std::string_view api_version, std::string_view reference,
                              std::string_view registry_auth);

// Pulls `reference` with `credentials` in the "X-Registry-Auth" header on a
// connection of its own to the client's socket, with the client's API version.
// The connection, the request and the first bytes of the answer have the
// client's time-out; the rest of the pull has no total deadline, but fails
// when the daemon sends nothing for the client's pull idle time-out. Logged
// texts and errors never hold the credentials' secrets.
boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    Client client, std::string reference, registry::RegistryCredentials credentials);
// The same on a client with the local defaults.
boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    std::string reference, registry::RegistryCredentials credentials);

}  // namespace velmora::parts::deploy::docker
