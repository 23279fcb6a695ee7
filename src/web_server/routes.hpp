#pragma once
// The routes of the local web server. A route is chosen by the path of the
// request target alone, byte for byte as received (no percent-decoding), the
// query left aside; only the header-logo path looks at the method.

#include "web_server/response.hpp"

#include "parts/assets/upload_body.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <string_view>

namespace velmora::web_server {

using RequestHead = boost::beast::http::request_header<>;

inline constexpr std::string_view kHeaderLogoPath = "/device-assets/header-logo";

// The path of a request target: "/apps?x=1" gives "/apps"; an absolute URI
// gives its path ("/" when it has none); an authority ("host:443", as CONNECT
// sends) gives the empty path.
std::string_view route_path(std::string_view target);

// Whether a change of the header logo comes from another site: by
// Sec-Fetch-Site when the browser sends it (same-origin and none pass), else
// by Origin, which must name the Host's host and port. A request with neither
// (a command-line client) passes.
bool is_cross_site(const RequestHead& request);

// Routes one request; always yields an answer. Only a header-logo upload
// reads `body`, waiting at most `chunk_timeout` for each chunk.
boost::asio::awaitable<Response> handle_request(ServerHandles handles, const RequestHead& request,
                                                parts::assets::UploadBody& body,
                                                std::chrono::steady_clock::duration chunk_timeout);

}  // namespace velmora::web_server
