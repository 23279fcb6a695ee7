/*
 * Fetches the agent's channel grants over HTTP. The constructor keeps the base URL and credentials
 * from the config, and get_channel_grants sends them in one GET, then checks transport, status,
 * body and JSON in that order. A failure at any of these steps is logged here and returned as
 * nullopt, so the caller learns that it failed but not why.
 */
#include "channel_manager/api.hpp"

#include "common/json.hpp"
#include "common/log.hpp"

namespace velmora::channel_manager::api {
namespace {
namespace http = common::http;
constexpr log::Target kLog{"velmora::channel_manager::api"};
}  // namespace

ChannelApiClient::ChannelApiClient(velmora::parts::config::AgentConfig config, common::http::Client client)
    : base_url_(config.api_base_url()),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      client_(std::move(client)) {}

// The coroutine uses the members while it runs, so this object must outlive the awaited call.
boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>> ChannelApiClient::get_channel_grants() {
    http::Options options;
    options.timeout = kGrantRequestTimeout;
    http::Request request{"GET",
                          base_url_ + "/agent/authenticated/web-socket-channels",
                          {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}},
                          std::nullopt};
    auto sent = co_await client_.send(std::move(request), options);
    if (!sent) {
        kLog.error("Failed to send request: {}", sent.error().message);
        co_return std::nullopt;
    }
    if (sent->status < 200 || sent->status > 299) {
        kLog.error("Get channel grants API call failed with status {}: Response body: {}",
                   http::status_text(sent->status), sent->body_error ? std::string() : sent->body);
        co_return std::nullopt;
    }
    // Tested after the status, so an error status is reported as such even when its body could not
    // be read.
    if (sent->body_error) {
        kLog.error("Failed to deserialize response: {}", *sent->body_error);
        co_return std::nullopt;
    }
    auto parsed = common::json::parse_strict(sent->body);
    // A parse error is put into the decoder's result type, so one check below covers both.
    auto grants = parsed ? api_response::decode_channel_grants(*parsed)
                         : Result<std::vector<api_response::ChannelGrant>>(unexpected(parsed.error()));
    if (!grants) {
        kLog.error("Failed to deserialize response: {}", grants.error().message);
        co_return std::nullopt;
    }
    co_return std::move(*grants);
}

}  // namespace velmora::channel_manager::api
