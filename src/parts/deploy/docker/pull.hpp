#pragma once
// Image pulls on the daemon's socket. One pull reads every answer: the
// client's ImageCreate and the authenticated pull with the agent's own
// request bytes differ only in how they word a failure.

#include "parts/deploy/docker/client.hpp"
#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/docker/transport.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::deploy::docker {

// How a pull words its failures.
//  - Client: an error status carries the daemon's message; a malformed answer
//    is a connection error of the transport.
//  - Authenticated: an error status carries the answer's whole text; a
//    malformed answer is an InvalidData error with one of "Docker returned an
//    invalid HTTP response", "Docker returned an invalid HTTP status",
//    "Docker returned an invalid chunked response", "Docker returned an
//    invalid chunk size", "Docker chunk exceeds response length".
enum class PullWording { Client, Authenticated };

// Sends `request` (its target without the API version) on a connection of its
// own and reads the progress stream to its end; the first error line in it
// ends the pull with a Stream error. The connection, the request and the
// answer's head have the client's time-out ("The Docker daemon did not answer
// the image pull within … s"); the stream has no total deadline but fails when
// the daemon sends nothing for the client's pull idle time-out ("The image
// pull made no progress for … s"). With `credentials`, their secrets are
// scrubbed from the error.
boost::asio::awaitable<DockerResult<void>> pull_on_transport(Client client, HttpRequest request, PullWording wording,
                                                             std::optional<registry::RegistryCredentials> credentials);

// A pull refused before anything was sent.
boost::asio::awaitable<DockerResult<void>> refused_pull(DockerError error);

// application/x-www-form-urlencoded byte serialisation: ASCII letters, digits
// and "*-._" kept, space as "+", every other byte as "%XX" (upper case).
std::string form_urlencode(std::string_view bytes);

// Pulls `reference` with `credentials` in the "X-Registry-Auth" header, on the
// client's socket with the client's API version. The request is, byte for
// byte: "POST /v{version}/images/create?fromImage={form-encoded reference}
// HTTP/1.1", then "Host: docker", "User-Agent: quorvan-agent",
// "X-Registry-Auth: {header}", "Content-Length: 0", "Connection: close" and an
// empty line. The outcome is logged (a malformed answer is left to the
// caller); logged texts and errors never hold the credentials' secrets.
boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    Client client, std::string reference, registry::RegistryCredentials credentials);

}  // namespace velmora::parts::deploy::docker
