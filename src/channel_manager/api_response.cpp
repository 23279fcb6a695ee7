/*
 * Turns the cloud's JSON array of channel grants into structs. Each layout pairs JSON keys with
 * the members they fill, the grant's layout nests the channel type's, and the decoder runs every
 * array element through the shared record reader.
 */
#include "channel_manager/api_response.hpp"

#include "common/json_record.hpp"

#include <tuple>

namespace velmora::common::json {
using velmora::channel_manager::api_response::ChannelGrant;
using velmora::channel_manager::api_response::ChannelType;

template <>
struct RecordLayout<ChannelType> {
    using R = ChannelType;
    static constexpr std::string_view name = "channel type";
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"type", &R::type}, Field<R, std::string>{"programId", &R::program_id});
};

template <>
struct RecordLayout<ChannelGrant> {
    using R = ChannelGrant;
    static constexpr std::string_view name = "channel grant";
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"url", &R::url}, Field<R, std::string>{"channelName", &R::channel_name},
                        Field<R, ChannelType>{"channelType", &R::channel_type});
};
}  // namespace velmora::common::json

namespace velmora::channel_manager::api_response {

Result<std::vector<ChannelGrant>> decode_channel_grants(const common::json::Json& v) {
    // An empty array passes and gives an empty list, which callers treat as success.
    if (!v.is_array()) return fail("channel grants: expected an array");
    std::vector<ChannelGrant> grants;
    grants.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto grant = common::json::read_record<ChannelGrant>(v[i]);
        // The index counts from 0: a bad second grant reads "channel grants[1]: ...", and the
        // grant already decoded is dropped with the list.
        if (!grant) return fail("channel grants[" + std::to_string(i) + "]: " + grant.error().message);
        grants.push_back(std::move(*grant));
    }
    return grants;
}

}  // namespace velmora::channel_manager::api_response
