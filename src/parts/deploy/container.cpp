/*
 * Turns a manifest and an image into a running Docker container and closes the build report. The
 * entry point create_and_start_container first builds the create request, then runs three steps in
 * a fixed order: create, start, finish. The first two report their own failure to the build
 * reports and return an error that ends the sequence, so the build is marked completed only after
 * the container has started. The small builders for host settings, labels and banner do no I/O.
 */
#include "parts/deploy/container.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/cc/program_logs/streaming.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace velmora::parts::deploy::container {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"velmora::parts::deploy::container"};

// Runs as a spawned coroutine that can outlive finish_step, so it takes its arguments by value and
// owns them. A banner that can't be sent leaves only a debug line, and the deployment goes on.
asio::awaitable<void> send_banner(std::string program_id, std::string banner,
                                  channel_manager::manager::ChannelManagerHandle channels) {
    auto sent = co_await cc::program_logs::send_log(std::move(program_id), std::move(banner), std::move(channels));
    if (!sent) kLog.debug("Error while sending log: {}", sent.error().message);
}

// The create request's body; logs how many environment variables it sets.
docker::ContainerConfig container_config(const manifest::DeploymentManifest& manifest, std::string image,
                                         docker::HostConfig host_config, std::map<std::string, std::string> labels,
                                         std::optional<std::vector<std::string>> cmd) {
    // Docker takes each variable as one "NAME=value" string: name PORT with value 8080 becomes
    // "PORT=8080".
    std::vector<std::string> env;
    for (const auto& [name, value] : manifest.program.environment_variables)
        env.push_back(fmt::format("{}={}", name, value));
    // Logs the count alone, never names or values, and does so before the vector is moved away
    // below.
    kLog.info("Applying {} runtime environment variable(s) for program {}.", env.size(), manifest.program.id);
    docker::ContainerConfig config;
    config.image = std::move(image);
    // With no variables the field stays unset, and the request then has no "Env" key at all.
    if (!env.empty()) config.env = std::move(env);
    config.cmd = std::move(cmd);
    config.labels = std::move(labels);
    config.host_config = std::move(host_config);
    return config;
}

// Tells a name conflict apart from other failures. The status alone is not enough, since Docker
// also answers 409 for other conflicts, so the message text must match too. A daemon wording it
// otherwise would skip the retry in create_step.
bool name_in_use(const docker::DockerError& e) {
    return e.is_server_response() && e.status == 409 && e.message.find("already in use") != std::string::npos;
}

// Creates the container and reports its Docker id; a failure is logged and
// reported as a failed build (the old container is gone by now: the build
// must not stay pending).
asio::awaitable<Result<void>> create_step(const docker::Client& docker, const build_report::BuildReports& reports,
                                          const manifest::DeploymentManifest& manifest,
                                          docker::ContainerConfig config) {
    std::optional<std::string> platform = std::string();
    // The container's name is the program id. Platform and config are copied here because the
    // retry below may need them again; only that last attempt moves them.
    auto created = co_await docker.create_container(manifest.program.id, platform, config);
    if (!created && name_in_use(created.error())) {
        // A removal that the daemon carried out late, or not at all: the old
        // container still holds the name. It goes, and the create is tried once more.
        kLog.warn("Container name {} is still in use; removing the old container.", manifest.program.id);
        std::string line = fmt::format(
            "A container named {} was still present; removing it and creating the "
            "program's container again.",
            manifest.program.id);
        co_await reports.line(manifest.build_id, std::move(line));
        // `force` makes Docker kill the container if it still runs, without which the removal
        // would be refused. With `v` false its anonymous volumes stay, and with `link` false the
        // container itself is removed, not a link.
        const docker::RemoveContainerOptions options{.v = false, .force = true, .link = false};
        // A failed removal is logged but not returned: the second create decides, and if the name
        // is still held it fails and is reported below.
        if (auto removed = co_await docker.remove_container(manifest.program.id, options); !removed)
            kLog.error("Failed to remove container {}: {}", manifest.program.id, removed.error().display());
        // Overwrites the first result, so the check below judges the last attempt. There is no
        // third one.
        created = co_await docker.create_container(manifest.program.id, std::move(platform), std::move(config));
    }
    if (!created) {
        const auto why = created.error().display();
        kLog.error("Failed to create container: {}", why);
        co_await reports.failed(manifest.build_id, "Could not create container: " + why);
        co_return fail("Failed to create container: " + why);
    }
    std::string starting = fmt::format("Starting container {} on device.", created->id);
    co_await reports.line(manifest.build_id, std::move(starting));
    co_return Result<void>{};
}

// Starts by name, not by the id that create_step received, so it relies on the create having
// succeeded under the program id. A failure removes nothing: the created container stays and keeps
// the name.
asio::awaitable<Result<void>> start_step(const docker::Client& docker, const build_report::BuildReports& reports,
                                         const manifest::DeploymentManifest& manifest) {
    auto started = co_await docker.start_container(manifest.program.id);
    if (!started) {
        const auto why = started.error().display();
        kLog.error("Failed to start container: {}", why);
        co_await reports.failed(manifest.build_id, "Could not start container: " + why);
        co_return fail("Failed to start container: " + why);
    }
    kLog.info("Container started successfully.");
    co_return Result<void>{};
}

// The banner, the log-streaming restart and the completed build.
asio::awaitable<void> finish_step(const build_report::BuildReports& reports,
                                  const manifest::DeploymentManifest& manifest,
                                  channel_manager::manager::ChannelManagerHandle channels,
                                  cc_global::RefreshProgramLogs refresh,
                                  std::chrono::steady_clock::duration refresh_wait) {
    auto ex = co_await asio::this_coro::executor;
    std::string banner = deployment_banner(common::utc_now(), manifest.build_id);
    // The banner is sent alongside the steps below, not awaited. The program id is copied because
    // the manifest is only held by reference.
    common::spawn(ex, "deployment banner", send_banner(manifest.program.id, std::move(banner), std::move(channels)));
    co_await common::sleep_for(refresh_wait);
    // The restart is asked for only after the pause, and the build is completed after that, so a
    // completed build implies that the request was already stored.
    co_await refresh->store(cc_global::kRefreshWanted);
    std::string done = "Done.";
    co_await reports.line(manifest.build_id, std::move(done));
    co_await reports.completed(manifest.build_id);
}

}  // namespace

// The values fill binds, network mode, restart policy and privileged in that order. The retry
// count is 0 because Docker uses it only with the "on-failure" policy.
docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds) {
    return docker::HostConfig{std::move(binds), "host", docker::RestartPolicy{"always", 0}, true};
}

// Docker labels hold only strings, so the visibility flag is written out as "true" or "false".
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest) {
    const auto& a = manifest.accessibility;
    return {
        {"qrv.app.isVisible", a.is_visible_on_device_app_screen ? "true" : "false"},
        {"qrv.app.appUrl", a.device_screen_app_url.value_or("none")},
        {"qrv.app.appIcon", a.app_icon.value_or("none")},
        {"qrv.app.appName", manifest.program.name},
    };
}

std::string deployment_banner(common::UtcInstant now, std::string_view build_id) {
    const auto time = common::format_rfc3339(now, {common::Fraction::Auto, 0, false});
    return fmt::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

asio::awaitable<Result<void>> create_and_start_container(
    const docker::Client& docker, const build_report::BuildReports& reports,
    const manifest::DeploymentManifest& manifest, std::string image, docker::HostConfig host_config,
    std::map<std::string, std::string> labels, std::optional<std::vector<std::string>> cmd,
    channel_manager::manager::ChannelManagerHandle channels, cc_global::RefreshProgramLogs refresh,
    std::chrono::steady_clock::duration refresh_wait) {
    // Docker client, reports and manifest are held by reference across each suspension below, so
    // the caller must keep them alive until this coroutine ends.
    auto config =
        container_config(manifest, std::move(image), std::move(host_config), std::move(labels), std::move(cmd));
    auto created = co_await create_step(docker, reports, manifest, std::move(config));
    // The step has already logged and reported the failure; it is only passed on here, as a second
    // report would double it.
    if (!created) co_return created;
    auto started = co_await start_step(docker, reports, manifest);
    if (!started) co_return started;
    co_await finish_step(reports, manifest, std::move(channels), std::move(refresh), refresh_wait);
    co_return Result<void>{};
}

}  // namespace velmora::parts::deploy::container
