#pragma once
// The program channels: one WebSocket per channel the cloud grants, over which
// the agent sends each program's log lines.

#include "channel_manager/api_response.hpp"
#include "common/async.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::channel_manager::manager {

// Where the grants come from. Every failure is logged by the implementation
// and yields no list.
class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    virtual boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>> get_channel_grants() = 0;
};

// Keeps one connection per granted channel. A copy shares the provider and the
// channel map.
class ChannelManager {
public:
    explicit ChannelManager(std::shared_ptr<ChannelApiProvider> provider) : provider_(std::move(provider)) {}

    const std::shared_ptr<ChannelApiProvider>& provider() const { return provider_; }

private:
    std::shared_ptr<ChannelApiProvider> provider_;
};

// The process's manager behind its mutex; every user holds a clone.
using ChannelManagerHandle = std::shared_ptr<common::AsyncLocked<ChannelManager>>;

inline ChannelManagerHandle make_channel_manager_handle(ChannelManager manager) {
    return std::make_shared<common::AsyncLocked<ChannelManager>>(std::move(manager));
}

}  // namespace velmora::channel_manager::manager
