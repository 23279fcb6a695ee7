#pragma once
// HTTP/1.1 over the Docker daemon's Unix socket: one connection per request,
// a deadline on every step that has one, and body reading in pieces for the
// streams (image pulls, followed logs) that have none.

#include "parts/deploy/docker/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::parts::deploy::docker {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadline_after(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

struct HttpRequest {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string target;  // path and query, already percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> json_body;
};

struct HttpResponseHead {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case

    // The value of a header, or an empty text.
    std::string header(std::string_view lower_case_name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

// What was wrong with a daemon's answer whose read failed with an HTTP
// parse error, for a caller that words a malformed answer itself.
enum class AnswerFault {
    None,            // no read failed that way (a time-out or a connection error is no fault of the answer)
    StatusLine,      // the status line is not HTTP
    Message,         // the head, or a body of stated length, is malformed or cut short
    ChunkSize,       // a chunk's size line (with its extensions) is malformed or too long
    CutInsideChunk,  // the connection ended inside a chunk's data
    ChunkedBody,     // any other fault of a chunked body: cut between chunks, a bad trailer
};

class UnixHttpConnection {
public:
    ~UnixHttpConnection();
    UnixHttpConnection(const UnixHttpConnection&) = delete;
    UnixHttpConnection& operator=(const UnixHttpConnection&) = delete;

    static boost::asio::awaitable<DockerResult<std::unique_ptr<UnixHttpConnection>>> open(std::string socket_path,
                                                                                          Deadline deadline);

    // Host and User-Agent, then the request's headers in their order; a
    // request without a Content-Length header of its own gets the one its body
    // needs.
    boost::asio::awaitable<DockerResult<void>> send(const HttpRequest& request, Deadline deadline);
    boost::asio::awaitable<DockerResult<HttpResponseHead>> read_head(Deadline deadline);
    // The next piece of the body; an empty text once the body has ended.
    // Without a deadline it waits as long as the daemon takes.
    boost::asio::awaitable<DockerResult<std::string>> read_some(std::optional<Deadline> deadline);
    // The rest of the body, at most `limit` bytes of it.
    boost::asio::awaitable<DockerResult<std::string>> read_rest(Deadline deadline, std::size_t limit);
    // The fault of the answer after a failed read_head, read_some or read_rest.
    AnswerFault fault() const;

private:
    struct Impl;
    explicit UnixHttpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens a connection, sends the request and reads the whole answer, all
// before the deadline.
boost::asio::awaitable<DockerResult<HttpResponse>> http_roundtrip(std::string socket_path, HttpRequest request,
                                                                  Deadline deadline, std::size_t body_limit);

// The daemon's message in an error answer: its JSON "message", else the body.
std::string daemon_message(std::string_view body);

}  // namespace velmora::parts::deploy::docker
