#pragma once
// The last stage of a deployment: the program's container (named after the
// program id, with the labels of the device's app screen and the host
// settings every program runs with) is created and started, and the build is
// reported done.

#include "channel_manager/manager.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "parts/cc_global.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/deploy/docker/client.hpp"
#include "parts/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::deploy::container {

// Host network, privileged, restarted always; `binds` only when given.
docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds);

// "qrv.app.isVisible", "qrv.app.appUrl", "qrv.app.appIcon", "qrv.app.appName";
// an absent value reads "none".
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest);

// "<time> ########### Deployment ID <build id> Deployed #############", the
// time in UTC with "+00:00" and the fewest fraction digits that hold it.
std::string deployment_banner(common::UtcInstant now, std::string_view build_id);

// The pause between the start and the log-streaming restart.
inline constexpr std::chrono::seconds kRefreshWait{3};

// Creates and starts the container, posts the banner to the program's log
// channel, asks for a log-streaming restart and marks the build completed. A
// failure is logged and reported as a failed build. Progress goes to `reports`.
boost::asio::awaitable<Result<void>> create_and_start_container(
    const docker::Client& docker, const build_report::BuildReports& reports,
    const manifest::DeploymentManifest& manifest, std::string image, docker::HostConfig host_config,
    std::map<std::string, std::string> labels, std::optional<std::vector<std::string>> cmd,
    channel_manager::manager::ChannelManagerHandle channels, cc_global::RefreshProgramLogs refresh,
    std::chrono::steady_clock::duration refresh_wait = kRefreshWait);

}  // namespace velmora::parts::deploy::container
