#pragma once
// Forwarded requests: one request that the cloud sent through the tunnel,
// performed against the URL it names, its response queued for the writer.
//
// Refused before anything is sent (answered 502, like a request that
// failed): a target URL that is not plain http or https, a path that does
// not begin with "/", control characters in the URL, a header name or a
// header value. Interim answers (100 Continue) are passed over; redirects are
// returned, not followed; https targets are verified. A response body is
// read only while the reply can still fit in kMaxWrappedReply.

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "parts/solvane/byte_budget.hpp"
#include "parts/solvane/outbound.hpp"
#include "parts/solvane/reply_relay.hpp"
#include "parts/solvane/tunnel_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::parts::solvane {

struct ForwardingOptions {
    // Each of: name resolution, connect, TLS handshake, sending the request.
    std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(30);
    // Waiting for the response head, and for each read of the body.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(300);
    // The whole request, from the name lookup to the last byte of the body,
    // interim answers included.
    std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(300);
};

// The forwarding HTTP client, shared by every request task.
struct ForwardingClient {
    common::http::Client http;
    ForwardingOptions options;
};
Result<std::shared_ptr<const ForwardingClient>> build_forwarding_client(ForwardingOptions options = {});

// "forward_url" without its trailing slashes, followed by "path" as given.
std::string target_url(std::string_view forward_url, std::string_view path);

// The method upper-cased (Unicode upper-casing) when it is then a valid HTTP
// method token; none otherwise.
std::optional<std::string> http_method(std::string_view method);

// Why the request must not be sent, if it must not.
Result<void> check_forwardable(std::string_view url, std::string_view path, const common::http::Headers& headers);

// The request headers that are forwarded: all but host, connection,
// keep-alive and transfer-encoding (any letter case), in the map's order.
common::http::Headers forwarded_headers(const std::map<std::string, std::string>& headers);

// The URL as a log line may show it: without user information, query and
// fragment.
std::string loggable_url(std::string_view url);

// The response headers as a reply carries them: names in lower case in the
// order of their first appearance, the values of one name together in
// arrival order; values other than tab and visible ASCII left out.
struct ReplyHeaders {
    std::map<std::string, std::string> headers;
    std::vector<std::pair<std::string, std::string>> pairs;
};
ReplyHeaders reply_headers(const common::http::Headers& received);

// An error reply: no headers, no body.
Response error_reply(std::string request_id, std::uint16_t status);

// What a request's reply holds of the tunnel's budget, and where it goes
// when its connection's writer has ended.
struct ReplyPath {
    // The request's share, then the reply's as it is built; an empty lease
    // counts nothing.
    ByteBudget::Lease held;
    // None: a reply that the writer refuses is lost.
    std::shared_ptr<ReplyRelay> relay;
};

// Performs `request` and queues its reply on `outbound`. Run on a strand
// of the runtime's executor that is its own, its exchange with the target
// runs there too.
boost::asio::awaitable<void> handle_forwarded_request(Request request, std::shared_ptr<const ForwardingClient> client,
                                                      OutboundSender outbound, ReplyPath path = {});

}  // namespace velmora::parts::solvane
