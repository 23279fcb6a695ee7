#include "parts/terminal_tunnel/gateway.hpp"

#include "common/log.hpp"
#include "parts/message_queue.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace velmora::parts::terminal_tunnel {
namespace {

namespace urls = boost::urls;

constexpr log::Target kLog{"velmora::parts::terminal_tunnel"};

// `url` for a log line: user information, query and fragment as "***".
std::string shown_url(std::string_view url) {
    std::string shown(url);
    std::string tail;
    if (const auto cut = shown.find_first_of("?#"); cut != std::string::npos) {
        tail = shown[cut] == '?' ? "?***" : "#***";
        shown.resize(cut);
    }
    const auto scheme_end = shown.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t path = std::min(shown.find('/', authority), shown.size());
    const auto at = shown.find_last_of('@', path == 0 ? 0 : path - 1);
    if (at != std::string::npos && at >= authority && at < path) shown.replace(authority, at - authority, "***");
    return tunnel::printable(shown + tail);
}

// A topic as it goes into a path: its "/"s separate the topic's own parts.
std::string topic_path(std::string_view topic) { return urls::encode(topic, urls::unreserved_chars + '/'); }

// One path segment.
std::string segment(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

}  // namespace

std::optional<std::string> require_wss(std::string_view label, std::string_view url) {
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto parsed = urls::parse_uri(trimmed);
    if (parsed && parsed->scheme_id() == urls::scheme::wss && !parsed->has_userinfo() && !parsed->has_query() &&
        !parsed->has_fragment())
        return std::string(trimmed);
    kLog.error("Terminal tunnel: refusing non-wss {} URL: {}", label, shown_url(url));
    return std::nullopt;
}

std::optional<Route> plan_route(std::string_view agent_id, const api::TerminalTunnelResponse& grant,
                                const config::AgentConfig& config) {
    Route route;
    route.channels_from_grant = grant.requests_channel.has_value();
    route.requests_topic = grant.requests_channel.value_or("terminal-requests-" + std::string(agent_id));
    route.responses_topic = grant.responses_channel.value_or("terminal-responses-" + std::string(agent_id));
    route.subscription = "terminal-agent-" + route.requests_topic;
    route.gateways_from_grant = grant.consume_ws_url.has_value();

    auto consume =
        require_wss("consume", grant.consume_ws_url ? *grant.consume_ws_url : config.queue_consumer_base_url());
    if (!consume) return std::nullopt;
    auto produce =
        require_wss("produce", grant.produce_ws_url ? *grant.produce_ws_url : config.queue_producer_base_url());
    if (!produce) return std::nullopt;
    route.consume_base = std::move(*consume);
    route.produce_base = std::move(*produce);
    kLog.info("Terminal tunnel gateways: consume={} produce={} (from_grant={}, channels_from_grant={})",
              route.consume_base, route.produce_base, route.gateways_from_grant, route.channels_from_grant);
    return route;
}

std::string consumer_url(const Route& route, std::string_view token) {
    return message_queue::consumer_url(
        route.consume_base, topic_path(route.requests_topic), segment(route.subscription),
        {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "100"}, {"token", std::string(token)}});
}

std::string producer_url(const Route& route, std::string_view token) {
    return message_queue::producer_url(route.produce_base, topic_path(route.responses_topic), token);
}

}  // namespace velmora::parts::terminal_tunnel
