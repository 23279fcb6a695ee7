#pragma once
// Where the terminal tunnel connects: the gateway base URLs (from the grant,
// else the settings), each checked to be a plain wss:// base; the requests
// and responses topics (from the grant, else named after the agent) and the
// consumer's subscription; and the two URLs built from them.

#include "parts/api/authorize.hpp"
#include "parts/config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::terminal_tunnel {

// `url` without its trailing "/"s, when what remains is a wss:// URL without
// user information, query or fragment (what the queue's base URLs are);
// otherwise none, after the error "Terminal tunnel: refusing non-wss {label}
// URL: {url}". The logged URL shows its user information, query and fragment
// as "***": they may hold credentials. `label` names the URL ("consume" or
// "produce").
std::optional<std::string> require_wss(std::string_view label, std::string_view url);

struct Route {
    std::string requests_topic;   // consumed
    std::string responses_topic;  // produced to
    std::string subscription;
    std::string consume_base;  // checked by require_wss
    std::string produce_base;
    bool gateways_from_grant = false;  // the grant named "consumeWsUrl"
    bool channels_from_grant = false;  // the grant named "requestsChannel"
};

// The route of one attempt, logged as "Terminal tunnel gateways: …"; none
// when require_wss refused a base (the consume base is checked first, and
// a refused one leaves the produce base unchecked).
std::optional<Route> plan_route(std::string_view agent_id, const api::TerminalTunnelResponse& grant,
                                const config::AgentConfig& config);

// "<consume base>/<requests topic>/<subscription>?subscriptionType=Key_Shared
// &receiverQueueSize=100&token=<token>" and "<produce base>/<responses
// topic>?token=<token>": topics percent-encoded except their "/", the
// subscription and the tokens wholly. Both carry a token: never log them.
std::string consumer_url(const Route& route, std::string_view token);
std::string producer_url(const Route& route, std::string_view token);

}  // namespace velmora::parts::terminal_tunnel
