#pragma once
// The WireGuard link's two cloud calls: the device's route table (local
// state) and the interface's configuration file. Each reads the
// configuration afresh from its source and builds a client; both log with target
// "velmora::parts::cc::wireguard".

#include "common/json.hpp"
#include "common/result.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velmora::parts::cc::wireguard {

// The answer of "/agent/authenticated/sky-latch/config"; other keys are
// ignored.
struct SkyLatchGetWireguardConfigResponse {
    // The whole configuration file (which holds the interface's private key)
    // as standard Base64 with padding.
    std::string wireguard_config_file;
};

Result<SkyLatchGetWireguardConfigResponse> decode_wireguard_config_response(const common::json::Json& v);

// Collects the route table with `ip` and POSTs it to
// "/agent/authenticated/local-state"; logs the outcome. When the table cannot
// be collected nothing is sent (an empty table would tell the cloud that the
// device has no routes) and the coded E10011 line says why.
boost::asio::awaitable<void> api_req_push_local_state_to_cloud(config::ConfigSource config);

// GETs "/agent/authenticated/sky-latch/config". None, after logging why, when
// the request could not be sent, was refused, or its answer cannot be read.
boost::asio::awaitable<std::optional<SkyLatchGetWireguardConfigResponse>> api_req_get_wireguard_config(
    config::ConfigSource config);

}  // namespace velmora::parts::cc::wireguard
