#include "parts/api/authorize.hpp"

#include "common/async.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "parts/api/operating_system.hpp"
#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"

#include <fmt/format.h>

#include <atomic>

// The records of the answer; unknown keys are ignored.
namespace velmora::common::json {

template <>
struct RecordLayout<parts::api::CommandAndControlChannelResponse> {
    using R = parts::api::CommandAndControlChannelResponse;
    static constexpr std::string_view name = "commandAndControlChannel";
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"channel", &R::channel}, Field<R, std::string>{"token", &R::token});
};

template <>
struct RecordLayout<parts::api::SolvaneTunnelResponse> {
    using R = parts::api::SolvaneTunnelResponse;
    static constexpr std::string_view name = "solvaneTunnel";
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"consumerToken", &R::consumer_token},
                                                   Field<R, std::string>{"producerToken", &R::producer_token});
};

template <>
struct RecordLayout<parts::api::TerminalTunnelResponse> {
    using R = parts::api::TerminalTunnelResponse;
    using S = std::optional<std::string>;
    static constexpr std::string_view name = "terminalTunnel";
    static constexpr auto fields = std::make_tuple(
        Field<R, S>{"requestsChannel", &R::requests_channel}, Field<R, S>{"responsesChannel", &R::responses_channel},
        Field<R, S>{"consumeWsUrl", &R::consume_ws_url}, Field<R, S>{"produceWsUrl", &R::produce_ws_url},
        Field<R, std::string>{"requestsToken", &R::requests_token},
        Field<R, std::string>{"responsesToken", &R::responses_token});
};

template <>
struct RecordLayout<parts::api::AuthorizeResponse> {
    using R = parts::api::AuthorizeResponse;
    static constexpr std::string_view name = "response";
    static constexpr auto fields = std::make_tuple(
        Field<R, parts::api::CommandAndControlChannelResponse>{"commandAndControlChannel",
                                                               &R::command_and_control_channel},
        Field<R, parts::api::SolvaneTunnelResponse>{"solvaneTunnel", &R::solvane_tunnel},
        Field<R, std::optional<parts::api::TerminalTunnelResponse>>{"terminalTunnel", &R::terminal_tunnel});
};

}  // namespace velmora::common::json

namespace velmora::parts::api {
namespace {

namespace http = common::http;
namespace json = common::json;
using errors::ErrorCode;

constexpr log::Target kLog{"velmora::parts::api"};

}  // namespace

Result<AuthorizeResponse> decode_authorize_response(const json::Json& v) {
    return json::read_record<AuthorizeResponse>(v);
}

std::string authorize_request_body(const config::AgentConfig& config) {
    const std::string_view os = get_operating_system_name();

    // Gathered again only when it can have changed; the same texts either way.
    auto& description = system_info::device_description();
    std::string device_info, kernel_config;
    if (auto uname = description.uname_info(); !uname) {
        kLog.debug("Error fetching uname info: {}", uname.error().message);
    } else {
        device_info = std::move(uname->first);
        if (auto kc = description.kernel_config(uname->second)) kernel_config = std::move(*kc);
        else kLog.debug("{}", kc.error().message);
    }

    // json::Json keeps its keys sorted by byte value: the wire order.
    json::Json body;
    body["agentId"] = config.get_agent_id();
    body["agentSecret"] = config.get_agent_secret();
    body["agentVersion"] = constants::kAgentVersion;
    body["operatingSystem"] = os;
    body["architecture"] = constants::kArchitecture;
    body["deviceInfo"] = std::move(device_info);
    body["kernelConfig"] = std::move(kernel_config);
    body["variant"] = capabilities::variant_label();
    body["capabilities"] = json::Json(capabilities::kCapabilityWords);
    if (auto key = terminal_identity::ensure_public_key_hex(config)) body["noisePublicKey"] = std::move(*key);
    return json::to_text(body);
}

namespace {

// The grants of the answer, or the failure with its log line. A plain
// function, so that its locals stay out of the coroutine frame of authorize
// (the g++ 12 rule on large frames, README).
Result<AuthorizeResponse> read_answer(const Result<http::Response>& response, const AgentApi& api) {
    auto other = [&api](unsigned status) {
        kLog.debug("Error: {}, {}. Dest: {}", status, errors::coded(ErrorCode::UnknownAuthenticationError),
                   api.config.api_base_url());
    };
    const CloudAnswer how{"authenticate", log::Level::Debug, [] {}, other, "authentication failed"};
    return read_cloud_answer(response, decode_authorize_response, how);
}

}  // namespace

boost::asio::awaitable<Result<AuthorizeResponse>> authorize(const AgentApi& api) {
    // May run `uname`, read the kernel configuration and write the key
    // pair: blocking work, done on the blocking pool.
    auto describe = [&config = api.config] { return authorize_request_body(config); };
    std::string body = co_await common::run_blocking(std::move(describe));

    http::Options options;
    options.timeout = settings::current().authorize_timeout.value_or(kAuthorizeTimeout);
    http::Request request{"POST", api.url("/agent/authenticate"), api.json_headers(), std::move(body)};
    // The request is named before the co_await (the g++ 12 rule, README).
    auto response = co_await api.client.send(std::move(request), options);
    co_return read_answer(response, api);
}

}  // namespace velmora::parts::api
