#pragma once
// The error of every Docker Engine call. Callers tell two kinds apart: the
// daemon answered with an HTTP error status (a server response error, with the
// status and the daemon's message), and everything else.

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::parts::deploy::docker {

struct DockerError {
    enum class Kind {
        ServerResponse,  // HTTP error status from the daemon: `status` and its message
        InvalidData,     // a malformed answer (the authenticated pull's own texts)
        Stream,          // an error line in a progress or log stream
        Connection,      // connect, write or read on the daemon's socket failed
        Timeout,         // a deadline passed
        InvalidJson,     // an answer that is not the JSON expected
        InvalidName,     // a container name refused before it reached a path
        Serialization,   // a request could not be written
    };

    Kind kind = Kind::Connection;
    std::uint16_t status = 0;  // ServerResponse only
    std::string message;

    bool is_server_response() const { return kind == Kind::ServerResponse; }

    // The text used in log lines.
    std::string display() const;
    // A diagnostic rendering that names the kind as well.
    std::string debug() const;

    static DockerError server_response(std::uint16_t status, std::string message) {
        return {Kind::ServerResponse, status, std::move(message)};
    }
    static DockerError make(Kind kind, std::string message) { return {kind, 0, std::move(message)}; }

    bool operator==(const DockerError&) const = default;
};

template <class T>
using DockerResult = Result<T, DockerError>;

// The error of an image pull whose daemon sent nothing for `idle`, made from
// the Timeout error of the read that waited; other errors are returned as they are.
DockerError stalled_pull(DockerError read_error, std::chrono::steady_clock::duration idle);

// The error of an image pull whose daemon did not answer within the request
// time-out `deadline`, made from the Timeout error of the step that waited;
// other errors are returned as they are.
DockerError unanswered_pull(DockerError error, std::chrono::steady_clock::duration deadline);

inline Unexpected<DockerError> docker_fail(DockerError::Kind kind, std::string message) {
    return {DockerError::make(kind, std::move(message))};
}

}  // namespace velmora::parts::deploy::docker
