#pragma once
// The reading of the daemon's answer to the hand-written image pull (see
// pull.hpp): status line, headers, a chunked body, progress lines. Pure
// functions of the bytes received, apart from the outcome's log line.

#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <string>
#include <string_view>

namespace velmora::parts::deploy::docker {

// The body of a chunked answer, decoded; or an InvalidData error with one of
// "Docker returned an invalid chunked response", "Docker returned an invalid
// chunk size", "Docker chunk exceeds response length".
DockerResult<std::string> decode_chunked_response(std::string_view body);

// Reads the daemon's whole answer to a pull: an InvalidData error for a
// malformed one ("Docker returned an invalid HTTP response", "Docker returned
// an invalid HTTP status" or a chunk error), a server response error for an
// error status, a Stream error for the first error line of the progress.
// Logs the outcome (not the InvalidData errors).
DockerResult<void> handle_pull_response(std::string_view reference, std::string_view response);
// The same for a pull made with `credentials`: their secrets are scrubbed
// from the logged texts and the error.
DockerResult<void> handle_pull_response(std::string_view reference, std::string_view response,
                                        const registry::RegistryCredentials& credentials);

}  // namespace velmora::parts::deploy::docker
