/*
 * Reports the device's local state to the cloud and fetches the interface's configuration, each
 * with its own client. Both tell a request that got no response from one answered with a status
 * other than 200, and log the two differently. The fetch then decodes the JSON body through the
 * record layout declared here, so its caller gets a complete record or nothing. The Base64 text
 * inside is passed on as it came.
 */
#include "parts/cc/wireguard_api.hpp"

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"

namespace velmora::common::json {

// Tells read_record how to fill the response. It must stand before the first use of read_record
// with this type, further down. The key is required, so an answer without it fails to decode, and
// the field is marked secret because its value contains a private key.
template <>
struct RecordLayout<parts::cc::wireguard::SkyLatchGetWireguardConfigResponse> {
    using R = parts::cc::wireguard::SkyLatchGetWireguardConfigResponse;
    static constexpr std::string_view name = "response";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"wireguardConfigFile", &R::wireguard_config_file, Presence::Required, /*secret=*/true});
};

}  // namespace velmora::common::json

namespace velmora::parts::cc::wireguard {
namespace {

using errors::ErrorCode;
constexpr log::Target kLog{"velmora::parts::cc::wireguard"};

}  // namespace

// Gives the template a plain function's name, which the fetch below hands to decode_json_body.
Result<SkyLatchGetWireguardConfigResponse> decode_wireguard_config_response(const common::json::Json& v) {
    return common::json::read_record<SkyLatchGetWireguardConfigResponse>(v);
}

boost::asio::awaitable<void> api_req_push_local_state_to_cloud(config::ConfigSource config) {
    const auto api = api::AgentApi::fresh(config);
    const std::string code = errors::code(ErrorCode::LocalStateNotifyFailed);
    auto state = co_await api::get_local_state::get_local_state();
    if (!state) {
        kLog.error("{} - {}. Error: {}", code, ErrorCode::LocalStateNotifyFailed, state.error().message);
        co_return;
    }
    std::string body = common::json::to_text(api::get_local_state::to_json(*state));
    std::string path = "/agent/authenticated/local-state";
    auto response = co_await api.post_authenticated(std::move(path), std::move(body));
    // Nothing is returned in any of the three cases, so the refresh goes on to fetch the
    // configuration even when this report failed.
    if (!response) {
        kLog.error("{} - {}. Error: {}", code, ErrorCode::LocalStateNotifyFailed, response.error().message);
    } else if (response->status != 200) {
        kLog.error("{} - {} Status code of {}.", code, ErrorCode::LocalStateNotifyFailed, response->status);
    } else {
        kLog.info("Informed cloud of local system state.");
    }
}

boost::asio::awaitable<std::optional<SkyLatchGetWireguardConfigResponse>> api_req_get_wireguard_config(
    config::ConfigSource config) {
    const auto api = api::AgentApi::fresh(config);
    const std::string code = errors::code(ErrorCode::WireguardConfigRequestFailed);
    std::string path = "/agent/authenticated/sky-latch/config";
    auto response = co_await api.get_authenticated(std::move(path));
    if (!response) {
        kLog.error("{} - {}. Error: {}", code, ErrorCode::WireguardConfigRequestFailed, response.error().message);
        co_return std::nullopt;
    }
    // Checked before decoding, so the body of an error answer is not read as a configuration.
    // Other success codes, such as 204, are refused too.
    if (response->status != 200) {
        kLog.error("{} - {}. Status code of {}.", code, ErrorCode::WireguardConfigRequestFailed, response->status);
        co_return std::nullopt;
    }
    auto decoded = api::decode_json_body(*response, decode_wireguard_config_response);
    // An unreadable answer is logged under its own code, not the request's.
    if (!decoded) {
        // The texts of the strict reader name keys and positions, never values.
        kLog.error("{} - {} Wireguard config: {}", errors::code(ErrorCode::InvalidJsonResponse),
                   ErrorCode::InvalidJsonResponse, decoded.error().message);
        co_return std::nullopt;
    }
    // `*decoded` is only a part of a local variable, so without the move the configuration text
    // would be copied.
    co_return std::move(*decoded);
}

}  // namespace velmora::parts::cc::wireguard
