#pragma once
// The client side of the agent's network connections: where a URL points,
// name resolution, TCP connect and TLS, each step bounded by a deadline the
// caller gives (one for all of them, or one per step).
//
// - Names are looked up on a small pool of the resolver's own, raced against
//   the deadline: a lookup that hangs costs its caller the deadline and no
//   more, and never delays lookups of other names. The abandoned lookup
//   finishes in the background and its answer is dropped. Lookups of the same
//   name and port that overlap share one getaddrinfo call, so that a caller
//   retrying a hung name does not fill the pool. IP addresses need no lookup.
// - TLS is verified always (tls::prepare_session: SNI for a name, the
//   certificate checked against the name or address).
// - Error texts name the origin (scheme://host:port) at most: never a path, a
//   query or anything the caller sends.

#include "common/result.hpp"
#include "common/thread_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common::net {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;
using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<TcpStream>;

// Which URLs a user takes: http/https, or ws/wss. It also names the URL in
// error texts ("invalid URL", "invalid WebSocket URL").
enum class Protocol { Http, WebSocket };

// Where a connection goes, taken apart from its URL.
struct Endpoint {
    bool tls = false;         // https or wss
    std::string host;         // for resolution and verification: no brackets
    std::uint16_t port = 0;   // never 0
    std::string host_header;  // host as written, with the port when it is not the default
    std::string target;       // path and query, at least "/"; no fragment
    std::string origin;       // scheme://host:port, the most an error text shows
};

Result<Endpoint> parse_endpoint(std::string_view url, Protocol protocol);
Result<Endpoint> parse_endpoint(const boost::urls::url_view& url, Protocol protocol);

// How an I/O error reads in an error text: a deadline or a cancellation is
// "timed out", anything else the error's own message.
std::string describe(const boost::system::error_code& ec);

// The answer of one name lookup.
struct Resolved {
    boost::system::error_code error;
    std::vector<tcp::endpoint> endpoints;
};

// Runs name lookups on threads of its own.
class Resolver {
public:
    // A blocking lookup of `host` for TCP port `port`; called on a pool thread.
    using Lookup = std::function<Resolved(const std::string& host, std::uint16_t port)>;

    // `lookup` empty: the system's resolver (getaddrinfo).
    explicit Resolver(std::size_t threads, Lookup lookup = {});
    // Waits for lookups still running.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The process-wide resolver: the system's, on 4 threads. Never destroyed.
    static Resolver& shared();

    // The addresses of `host` (a name, or an IP address without brackets), or
    // the lookup's error; when `deadline` passes first, an error that
    // describe() shows as "timed out". The caller resumes on its own executor.
    boost::asio::awaitable<Resolved> lookup(std::string host, std::uint16_t port, Clock::time_point deadline);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    // Its own pool, not common::blocking_pool(): host commands and archive
    // work there may run for minutes and must not hold up a lookup, and hung
    // lookups must not occupy the threads that run host commands. Beyond its
    // first, its threads exist only while lookups come.
    ElasticPool pool_;
};

// The steps of a client connection, each by its own deadline. The streams
// stay set to expire at the deadline afterwards: the caller sets its own.
// Error texts: "could not resolve <origin>: …", "could not connect to
// <origin>: …", "TLS setup for <origin> failed: …", "TLS handshake with
// <origin> failed: …" (with the certificate problem in parentheses).
boost::asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Endpoint& at, Clock::time_point deadline,
                                                                   Resolver& resolver = Resolver::shared());
boost::asio::awaitable<Result<void>> connect_tcp(TcpStream& stream, const Endpoint& at,
                                                 const std::vector<tcp::endpoint>& addresses,
                                                 Clock::time_point deadline);
boost::asio::awaitable<Result<void>> tls_handshake(TlsStream& stream, const Endpoint& at, Clock::time_point deadline);

// All the steps by one deadline: resolve and connect; with a TlsStream (for an
// endpoint with `tls`) the verified handshake too.
boost::asio::awaitable<Result<void>> connect(TcpStream& stream, const Endpoint& at, Clock::time_point deadline,
                                             Resolver& resolver = Resolver::shared());
boost::asio::awaitable<Result<void>> connect(TlsStream& stream, const Endpoint& at, Clock::time_point deadline,
                                             Resolver& resolver = Resolver::shared());

}  // namespace velmora::common::net
