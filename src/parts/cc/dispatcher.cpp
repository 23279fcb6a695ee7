#include "parts/cc/dispatcher.hpp"

#include "common/log.hpp"
#include "parts/cc/program_control/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/program_control/self_update.hpp"
#include "parts/cc/wireguard_link.hpp"
#include "parts/container_name.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"

#include <string_view>

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
using common::json::Json;
using deploy::docker::DockerManager;

constexpr log::Target kLog{"velmora::parts::cc"};

// The container manager of one command: a change of a container asks for a
// restart of program-log streaming.
DockerManager container_manager(const CommandHandles& handles) {
    return DockerManager(handles.docker,
                         [refresh = handles.refresh] { return cc_global::request_log_refresh(refresh); });
}

}  // namespace

asio::awaitable<void> dispatch_command(cc_handler::Command command, CommandHandles handles) {
    using Form = cc_handler::Command::Form;
    if (command.form == Form::Malformed) {
        kLog.error("A malformed message arrived.");
        co_return;
    }
    if (command.form == Form::Untyped) co_return;
    const std::string& type = command.type;

    if (type == "deploy:advise") {
        co_await handle_deployment_advise_message(std::move(command.data), std::move(handles));
    } else if (type == "request:start-program") {
        co_await program_control::handle_start_program_message(std::move(command.data), container_manager(handles));
    } else if (type == "request:stop-program") {
        co_await program_control::handle_stop_program_message(std::move(command.data), container_manager(handles));
    } else if (type == "request:remove-program") {
        co_await program_control::handle_remove_program_message(std::move(command.data), container_manager(handles));
    } else if (type == "request:program-overview") {
        co_await handle_request_program_overview_message(std::move(handles.config), std::move(handles.docker));
    } else if (type == "request:self-update") {
        co_await program_control::handle_self_update_message(std::move(handles.config));
    } else if (type == "wireguard:let-latest-config") {
        co_await handle_request_to_get_latest_wireguard_config(std::move(handles.config));
    } else {
        kLog.error("A message with an unsupported type arrived.");
    }
}

asio::awaitable<void> handle_deployment_advise_message(Json data, CommandHandles handles) {
    auto advised = manifest::DeploymentManifest::deserialize(std::move(data));
    // The program id names the container, its directory and its log file.
    if (!advised || !container_name::is_valid(advised->program.id)) {
        kLog.error("Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    kLog.info("Parsing manifest as part of advisory to start deployment.");
    // An unreachable daemon fails the deployment's Docker steps, which report it.
    deploy::service::DeploymentService service(container_manager(handles), deploy::bundle::ZipManager(handles.config),
                                               handles.config, handles.builds);
    co_await service.deploy(std::move(*advised), std::move(handles.channels), std::move(handles.refresh));
}

asio::awaitable<void> handle_request_program_overview_message(config::ConfigSource config,
                                                              deploy::docker::Client docker) {
    co_await program_state::send_local_program_state_to_cloud(std::move(config), std::move(docker));
}

// A plain function that reads the payload at the call and hands back the
// command's own coroutine, so that no frame awaits the deployment handler's
// large one (the g++ 12 rule on large frames, README).
asio::awaitable<void> parse_and_switch_message(std::string payload, CommandHandles handles) {
    return dispatch_command(cc_handler::Command::read(payload), std::move(handles));
}

}  // namespace velmora::parts::cc
