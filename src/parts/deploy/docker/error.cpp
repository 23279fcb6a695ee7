/*
 * Renders Docker errors as text and rewords the time-outs of image pulls. The short rendering adds
 * the HTTP status to a server response and otherwise passes the message through, while the
 * diagnostic one also names the kind. The two pull helpers replace only Timeout errors, so a
 * failed connection or the daemon's own error answer reaches the caller unchanged.
 */
#include "parts/deploy/docker/error.hpp"

#include <fmt/format.h>

namespace velmora::parts::deploy::docker {
namespace {

const char* kind_name(DockerError::Kind k) {
    switch (k) {
        case DockerError::Kind::ServerResponse:
            return "ServerResponse";
        case DockerError::Kind::InvalidData:
            return "InvalidData";
        case DockerError::Kind::Stream:
            return "Stream";
        case DockerError::Kind::Connection:
            return "Connection";
        case DockerError::Kind::Timeout:
            return "Timeout";
        case DockerError::Kind::InvalidJson:
            return "InvalidJson";
        case DockerError::Kind::InvalidName:
            return "InvalidName";
        case DockerError::Kind::Serialization:
            return "Serialization";
    }
    // Reached only by a value that is none of the enumerators, since each of those returns above.
    return "Unknown";
}

}  // namespace

std::string DockerError::display() const {
    if (kind == Kind::ServerResponse) return fmt::format("Docker answered with status code {}: {}", status, message);
    return message;
}

DockerError stalled_pull(DockerError read_error, std::chrono::steady_clock::duration idle) {
    if (read_error.kind != DockerError::Kind::Timeout) return read_error;
    // Converting to seconds as a double keeps fractions: 10 minutes read as "600 s", 1500 ms as
    // "1.5 s".
    return DockerError::make(DockerError::Kind::Timeout, fmt::format("The image pull made no progress for {:g} s",
                                                                     std::chrono::duration<double>(idle).count()));
}

DockerError unanswered_pull(DockerError error, std::chrono::steady_clock::duration deadline) {
    if (error.kind != DockerError::Kind::Timeout) return error;
    return DockerError::make(DockerError::Kind::Timeout,
                             fmt::format("The Docker daemon did not answer the image pull within {:g} s",
                                         std::chrono::duration<double>(deadline).count()));
}

std::string DockerError::debug() const {
    // {:?} quotes and escapes the message, so a line break inside it cannot split the rendering.
    if (kind == Kind::ServerResponse)
        return fmt::format("DockerError {{ kind: ServerResponse, status: {}, message: {:?} }}", status, message);
    return fmt::format("DockerError {{ kind: {}, message: {:?} }}", kind_name(kind), message);
}

}  // namespace velmora::parts::deploy::docker
