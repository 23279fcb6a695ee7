#pragma once
// The grant client: asks the cloud which program channels this device has.

#include "channel_manager/manager.hpp"
#include "common/http_client.hpp"
#include "parts/config.hpp"

#include <chrono>
#include <string>

namespace velmora::channel_manager::api {

inline constexpr std::chrono::seconds kGrantRequestTimeout{30};

class ChannelApiClient final : public manager::ChannelApiProvider {
public:
    // Reads the base URL, the agent id and the agent secret once; a missing id
    // or secret ends the process. Every request goes through `client`.
    explicit ChannelApiClient(velmora::parts::config::AgentConfig config, common::http::Client client = {});

    // GET <base>/agent/authenticated/web-socket-channels; any 2xx with a grant
    // array is accepted. Failures are logged and yield nothing.
    boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>> get_channel_grants() override;

private:
    std::string base_url_;
    std::string agent_id_;
    std::string agent_secret_;
    common::http::Client client_;
};

}  // namespace velmora::channel_manager::api
