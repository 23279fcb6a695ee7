#include "parts/cc/dispatcher.hpp"

#include "common/log.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/cc/wireguard_link.hpp"
#include "parts/container_name.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"

#include <string_view>

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
using channel_manager::manager::ChannelManagerHandle;
using common::json::Json;

constexpr log::Target kLog{"velmora::parts::cc"};

// "data", or null when the payload has none.
Json data_of(const Json& payload) {
    const auto data = payload.find("data");
    return data == payload.end() ? Json(nullptr) : *data;
}

}  // namespace

asio::awaitable<void> parse_and_switch_message(std::string payload, ChannelManagerHandle channels,
                                               cc_global::RefreshProgramLogs refresh) {
    // The same strict reading that decides the acknowledgement: a key given
    // twice makes the payload malformed here as well.
    auto parsed = common::json::parse_strict(payload);
    if (!parsed) {
        kLog.error("A malformed message arrived.");
        co_return;
    }
    if (!parsed->is_object()) co_return;
    const auto type_member = parsed->find("type");
    if (type_member == parsed->end() || !type_member->is_string()) co_return;
    const auto& type = type_member->get_ref<const std::string&>();

    if (type == "deploy:advise") {
        co_await handle_deployment_advise_message(data_of(*parsed), std::move(channels), std::move(refresh));
    } else if (type == "request:start-program") {
        co_await program_control::handle_start_program_message(data_of(*parsed), std::move(refresh));
    } else if (type == "request:stop-program") {
        co_await program_control::handle_stop_program_message(data_of(*parsed), std::move(refresh));
    } else if (type == "request:remove-program") {
        co_await program_control::handle_remove_program_message(data_of(*parsed), std::move(refresh));
    } else if (type == "request:program-overview") {
        co_await handle_request_program_overview_message();
    } else if (type == "request:self-update") {
        co_await program_control::handle_self_update_message();
    } else if (type == "wireguard:let-latest-config") {
        co_await handle_request_to_get_latest_wireguard_config();
    } else {
        kLog.error("A message with an unsupported type arrived.");
    }
}

asio::awaitable<void> handle_deployment_advise_message(Json data, ChannelManagerHandle channels,
                                                       cc_global::RefreshProgramLogs refresh) {
    auto advised = manifest::DeploymentManifest::deserialize(std::move(data));
    // The program id names the container, its directory and its log file.
    if (!advised || !container_name::is_valid(advised->program.id)) {
        kLog.error("Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    kLog.info("Parsing manifest as part of advisory to start deployment.");
    // Creating the client opens no connection and cannot fail: an unreachable
    // daemon fails the deployment's Docker steps, which report it.
    deploy::service::DeploymentService service(deploy::docker::DockerManager::connect_with_local_defaults(),
                                               deploy::bundle::ZipManager());
    auto deployed = service.deploy(std::move(*advised), std::move(channels), std::move(refresh));
    co_await std::move(deployed);
}

}  // namespace velmora::parts::cc
