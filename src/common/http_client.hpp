#pragma once
// The agent's HTTP(S) client: one request per call, on a connection of its
// own, or on one kept alive in a ConnectionPool when the client has one.
//
// - https:// is verified always (default verify paths, SNI, host name or IP
//   address checked); plain http:// only when the URL says so.
// - The caller's headers go out in the caller's order and letter case, after
//   "Host" (unless the caller gives one) and before "Content-Length" (which the
//   client sets itself, as it frames the body).
// - send(): the whole exchange (resolve, connect, TLS, request, response with
//   its body, and every redirect hop) has one deadline.
// - stream(): for large bodies; setup steps have a deadline each, the body has
//   an idle deadline per read and a total one only when the caller sets it,
//   and goes to a sink in pieces.
// - Redirects are followed only when the caller allows some, never from
//   https to http.
// - Interim answers (1xx other than 101, such as 100 Continue) are read and
//   passed over: the response is the final answer.
// - Error texts name the scheme, host and port at most: never a path, a
//   query, a header value or a body.
// - With a pool: a request goes on an idle connection to its destination when
//   there is one, under the same deadlines (they simply skip the steps already
//   done). One found closed by the server before anything of the request was
//   written is given up for a new connection, once; a request that failed
//   after some of it was sent is never sent again. The wire form is the same
//   either way (HTTP/1.1, no "Connection" header).

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace velmora::common::net {
class Resolver;
}

namespace velmora::common::http {

class ConnectionPool;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The status as a number and its reason phrase: "404 Not Found".
std::string status_text(unsigned status);

// The value of the first header called `name` (letter case ignored).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;  // http:// or https://
    Headers headers;
    // Sent with a Content-Length; without one, POST, PUT and PATCH still carry
    // "Content-Length: 0".
    std::optional<std::string> body;
};

struct ResponseHead {
    unsigned status = 0;
    Headers headers;  // as received, in order
    // Names of the headers left out by StreamOptions::skip_control_values.
    std::vector<std::string> skipped;
};

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;
    // Set when the status and headers arrived but the body could not be read
    // whole (deadline, broken connection, over the size limit); `body` is then
    // empty.
    std::optional<std::string> body_error;
};

using Clock = std::chrono::steady_clock;

struct Options {
    // Over the whole exchange, redirects included.
    Clock::duration timeout = std::chrono::seconds(60);
    // How many redirects to follow; with 0 a 3xx answer is returned as it is.
    unsigned max_redirects = 0;
    std::uint64_t max_body = 8 * 1024 * 1024;
};

class BodyPacer {
public:
    virtual boost::asio::awaitable<void> before_read() = 0;

protected:
    ~BodyPacer() = default;
};

struct StreamOptions {
    // Each of: name resolution, connect, TLS handshake, sending the request.
    Clock::duration setup_timeout = std::chrono::seconds(30);
    // Waiting for the response head, and for each piece of the body.
    Clock::duration idle_timeout = std::chrono::seconds(60);
    // From the call to the body's last byte; none: no such deadline.
    std::optional<Clock::duration> total_timeout;
    unsigned max_redirects = 0;
    // A header whose value holds a control character other than a tab is left
    // out of the response instead of failing it whole.
    bool skip_control_values = false;
    // None: no limit.
    std::optional<std::uint64_t> max_body;
    // Awaited before each read of the body (none: not paced): the caller
    // holds the transfer back, and the peer with it, until it has room.
    BodyPacer* pacer = nullptr;
    // The caller runs on a strand that nothing else uses while the exchange
    // runs: the exchange runs on it too, without being handed to a strand
    // of its own and back (a client with a pool ignores this).
    bool on_callers_strand = false;
};

// Receives the final response of stream(): its head once, then the body in
// pieces, in order. An error from either stops the transfer, and stream()
// returns that error.
struct BodySink {
    std::function<Result<void>(const ResponseHead&)> on_head;  // may be empty
    std::function<Result<void>(std::string_view)> on_data;
};

class Client {
public:
    // Uses the process-wide client TLS context and name resolver.
    Client();
    explicit Client(std::shared_ptr<boost::asio::ssl::context> tls);
    // Looks names up on `resolver`, which must outlive every call.
    Client(std::shared_ptr<boost::asio::ssl::context> tls, net::Resolver& resolver);
    // Keeps connections alive in `pool` (null: none).
    Client(std::shared_ptr<boost::asio::ssl::context> tls, net::Resolver& resolver,
           std::shared_ptr<ConnectionPool> pool);

    // One whole exchange. An error means no response head arrived (not sent,
    // refused, timed out, TLS refused, bad request, too many redirects).
    boost::asio::awaitable<Result<Response>> send(Request request, Options options = {}) const;

    // The same, with the body handed to `sink` instead of kept.
    boost::asio::awaitable<Result<ResponseHead>> stream(Request request, StreamOptions options, BodySink sink) const;

private:
    std::shared_ptr<boost::asio::ssl::context> tls_;
    net::Resolver* resolver_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmora::common::http
