#pragma once
// Authentication of the agent to the cloud, and the grants it returns: the
// command-and-control channel, the Solvane tunnel's tokens and, when the cloud
// offers it, the terminal tunnel's channels, tokens and gateway URLs. Grants
// are never cached: every caller authenticates afresh for each connection.

#include "common/json.hpp"
#include "common/result.hpp"
#include "parts/api/agent_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace velmora::parts::api {

inline constexpr std::chrono::seconds kAuthorizeTimeout{30};

struct CommandAndControlChannelResponse {
    std::string channel;
    std::string token;
    bool operator==(const CommandAndControlChannelResponse&) const = default;
};

struct SolvaneTunnelResponse {
    std::string consumer_token;
    std::string producer_token;
    bool operator==(const SolvaneTunnelResponse&) const = default;
};

struct TerminalTunnelResponse {
    std::optional<std::string> requests_channel;
    std::string requests_token;
    std::optional<std::string> responses_channel;
    std::string responses_token;
    std::optional<std::string> consume_ws_url;
    std::optional<std::string> produce_ws_url;
    bool operator==(const TerminalTunnelResponse&) const = default;
};

struct AuthorizeResponse {
    CommandAndControlChannelResponse command_and_control_channel;
    SolvaneTunnelResponse solvane_tunnel;
    std::optional<TerminalTunnelResponse> terminal_tunnel;
    bool operator==(const AuthorizeResponse&) const = default;
};

Result<AuthorizeResponse> decode_authorize_response(const common::json::Json& v);

// The request body: compact JSON, keys in ascending byte order. Carries the
// agent secret: never log it. Blocking (may run `uname`, reads files, may write
// the configuration): not for the runtime's threads.
std::string authorize_request_body(const config::AgentConfig& config);

// Authenticates with the configuration and client of `api`. A failure carries
// no detail; what went wrong is logged (at debug level, except an undecodable
// 200 answer). An unknown operating system or a missing agent id or secret
// ends the process before any request is sent.
boost::asio::awaitable<Result<AuthorizeResponse>> authorize(const AgentApi& api);

}  // namespace velmora::parts::api
