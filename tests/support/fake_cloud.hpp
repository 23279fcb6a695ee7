#pragma once
// The cloud API as a test peer: an HTTPS server on 127.0.0.1 (port chosen by
// the system) with a certificate from the trusted test CA, answers scripted per
// test by method and path, and a record of every request it read.

#include "common/http_client.hpp"
#include "support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

using common::http::Header;
using common::http::Headers;

struct RecordedRequest {
    std::string method;
    std::string target;          // as sent: path and query
    Headers headers;             // in the order and letter case they were sent
    std::string body;            // as received (chunked framing removed)
    std::string server_name;     // the TLS server name the client asked for; empty when none
    std::size_t connection = 0;  // which connection it came on: 1 for the first accepted, and so on

    // The target without its query.
    std::string path() const;
    std::optional<std::string_view> header(std::string_view name) const {
        return common::http::find_header(headers, name);
    }
};

struct Reply {
    enum class Stall {
        None,
        BeforeHead,  // read the request, then hold the connection open without an answer
        MidBody,     // send the head (with the full Content-Length) and half the body, then hold
    };

    unsigned status = 200;
    std::string body{};
    // Sent in this order; "Content-Length" is added unless given here, or
    // "Transfer-Encoding: chunked" is (the body is then sent in chunks).
    Headers headers{};
    std::chrono::milliseconds delay{0};  // before the answer starts
    Stall stall = Stall::None;

    // `body` with "Content-Type: application/json".
    static Reply json(unsigned status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeCloud {
public:
    struct Options {
        bool tls = true;
        // The name or address that the server certificate is issued for.
        std::string cert_host = "127.0.0.1";
        // The CA that issues it; null: TestCa::trusted().
        const TestCa* ca = nullptr;
    };

    FakeCloud();
    explicit FakeCloud(Options options);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" ("http://" without TLS): scheme and host, no path.
    std::string base_url() const;

    // Answers requests whose method and path (target without query) match,
    // always with `reply` or with what `handler` returns for each request. A
    // later route for the same method and path replaces the earlier one.
    // Requests without a route get 404 with an empty body.
    void route(std::string method, std::string path, Reply reply);
    void route(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // Waits until at least `n` requests have been recorded.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Connections accepted and not yet closed by either side.
    std::size_t open_connections() const;
    // Waits until exactly `n` connections are open.
    bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Closes, from the server's side, every connection that has answered a
    // request and waits for the next one; returns once they are closed. Waits
    // first (at most 10 s) until every open connection waits so.
    void close_idle_connections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
