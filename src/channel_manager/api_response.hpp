#pragma once
// The cloud's program-channel grants: which channels exist, for which program,
// and where to connect.

#include "common/json.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::channel_manager::api_response {

// The only channel type the agent uses.
inline constexpr std::string_view kProgramLogChannel = "program-log-channel";

struct ChannelType {
    std::string type;        // "type"
    std::string program_id;  // "programId"
    bool operator==(const ChannelType&) const = default;
};

struct ChannelGrant {
    std::string url;           // "url": the full WebSocket URL, query included
    std::string channel_name;  // "channelName": the key of the channel map
    ChannelType channel_type;  // "channelType"
    bool operator==(const ChannelGrant&) const = default;
};

// A JSON array of grants; a missing key or a value of the wrong type anywhere
// refuses the whole list.
Result<std::vector<ChannelGrant>> decode_channel_grants(const common::json::Json& v);

}  // namespace velmora::channel_manager::api_response
