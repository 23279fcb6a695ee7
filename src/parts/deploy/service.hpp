#pragma once
// One "deploy:advise" command carried out: the device's programs fetched, the
// device name stored, the program channels refreshed, the image (and, on the
// legacy path, the program bundle) obtained, the old container replaced by a
// new one. Progress reaches the cloud as build-log lines.

#include "channel_manager/manager.hpp"
#include "parts/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/docker/manager.hpp"
#include "parts/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::parts::deploy::service {

// What the legacy path runs in the container: an explicit command only for a
// hard-real-time program.
std::optional<std::vector<std::string>> legacy_command(bool hard_realtime);

class DeploymentService {
public:
    // The configuration is read from `config` at each step that needs it;
    // the build's progress goes to `reports`.
    DeploymentService(docker::DockerManager docker, bundle::ZipManager zip, config::ConfigSource config,
                      build_report::BuildReports reports)
        : docker_(std::move(docker)), zip_(std::move(zip)), config_(std::move(config)), reports_(std::move(reports)) {}

    boost::asio::awaitable<void> deploy(manifest::DeploymentManifest manifest,
                                        channel_manager::manager::ChannelManagerHandle channels,
                                        cc_global::RefreshProgramLogs refresh);

    // The pause between a container's start and the log-streaming restart;
    // tests shorten it.
    std::chrono::steady_clock::duration refresh_wait = std::chrono::seconds(3);

private:
    boost::asio::awaitable<void> deploy_user_defined_program(const manifest::DeploymentManifest& manifest,
                                                             bool hard_realtime,
                                                             channel_manager::manager::ChannelManagerHandle channels,
                                                             cc_global::RefreshProgramLogs refresh);
    boost::asio::awaitable<void> deploy_external_container_image(
        const manifest::DeploymentManifest& manifest, channel_manager::manager::ChannelManagerHandle channels,
        cc_global::RefreshProgramLogs refresh);

    docker::DockerManager docker_;
    bundle::ZipManager zip_;
    config::ConfigSource config_;
    build_report::BuildReports reports_;
};

}  // namespace velmora::parts::deploy::service
