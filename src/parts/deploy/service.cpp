/*
 * Takes a deployment from a parsed manifest to a started container. deploy does the preparation
 * common to both kinds of image, then awaits one of two private coroutines: the legacy one fetches
 * a bundle and an image and mounts the bundle, the external one pulls a ready image by its
 * reference. Both obtain everything new before they remove the old container, then hand over to
 * container::create_and_start_container. A step that fails before that removal is reported against
 * the build id through reports_ and ends the coroutine. The results of the removal and of the
 * creation are dropped here.
 */
#include "parts/deploy/service.hpp"

#include "common/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/registry/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace velmora::parts::deploy::service {
namespace {

namespace asio = boost::asio;
using channel_manager::manager::ChannelManagerHandle;
constexpr log::Target kLog{"velmora::parts::deploy::service"};

// The programs' directory exists on no fresh device; the bundle goes below it.
void ensure_program_base_directory(const std::string& base) {
    // With an error_code the filesystem calls don't throw, and a failure here doesn't stop the
    // deployment. The mode is set only when create_directories reports a new directory, so one
    // that already exists keeps the permissions it has.
    std::error_code ec;
    if (std::filesystem::create_directories(base, ec) && !ec) {
        std::filesystem::permissions(base, std::filesystem::perms(0755), ec);
    }
}

}  // namespace

// The empty result leaves the container without a command from the agent. Otherwise chrt -r 99
// starts Python under the round-robin real-time policy at priority 99, the highest Linux offers,
// and -u keeps Python's output unbuffered.
std::optional<std::vector<std::string>> legacy_command(bool hard_realtime) {
    if (!hard_realtime) return std::nullopt;
    return std::vector<std::string>{"chrt", "-r", "99", "python", "-u", "./init.py"};
}

// The manifest is taken by value so that it lives in this coroutine's frame. The two private
// coroutines only borrow it by reference, which holds because they are awaited here and end before
// this frame does. Starting them detached would leave them with a dangling reference.
asio::awaitable<void> DeploymentService::deploy(manifest::DeploymentManifest manifest, ChannelManagerHandle channels,
                                                cc_global::RefreshProgramLogs refresh) {
    // A stopping agent ends the build while it runs.
    const build_report::InFlight in_flight(reports_, manifest.build_id);
    const auto agent_api = api::AgentApi::fresh(config_);
    auto programs = co_await agent_api.get_device_programs();
    if (!programs) {
        kLog.error("Could not get device programs.");
        // The manifest was read: the build must not stay pending.
        co_await reports_.failed(manifest.build_id, "Could not get device programs.");
        co_return;
    }
    // The name is stored only after the program list has arrived, but before the channels and the
    // image are dealt with, so it has been set even when one of those later steps fails.
    config_.load().set_device_name(manifest.device_name);

    // The manifest doesn't carry the real-time flag, so it is looked up by program id in the list
    // just fetched. A program missing from that list counts as not real-time.
    bool hard_realtime = false;
    for (const auto& p : programs->programs)
        if (p.id == manifest.program.id) hard_realtime = p.hard_realtime;

    kLog.info("Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);
    kLog.info("Fetching new program channels.");
    {
        // The lock is kept to this block. The same handle is moved on to the container step below,
        // and holding the lock until then would keep other users of the manager waiting through
        // the whole image pull.
        auto manager = co_await channels->lock();
        auto updated = co_await manager->update_managed_channels();
        if (!updated) {
            // One text serves both the agent's log and the build's failure report, so the two can
            // be matched.
            const std::string why = "Unable to update managed channels: " + updated.error().display();
            kLog.error("{}", why);
            co_await reports_.failed(manifest.build_id, why);
            co_return;
        }
    }
    kLog.info("Starting to process deployment manifest");
    std::string received = fmt::format("Received deployment request. Agent version is {}.", constants::kAgentVersion);
    co_await reports_.line(manifest.build_id, std::move(received));

    // deployment_type is optional, and an empty optional compares unequal to the constant. A
    // manifest without a type, or with another type, therefore takes the legacy path. The
    // real-time flag is passed only there.
    if (manifest.deployment_type == manifest::kExternalContainerImage) {
        co_await deploy_external_container_image(manifest, std::move(channels), std::move(refresh));
    } else {
        co_await deploy_user_defined_program(manifest, hard_realtime, std::move(channels), std::move(refresh));
    }
}

// Needs a registry and a bundle URL, which the manifest holds as optionals because the external
// path does without them. Both are checked before anything is fetched or removed, so a manifest
// lacking either leaves the running container alone.
asio::awaitable<void> DeploymentService::deploy_user_defined_program(const manifest::DeploymentManifest& manifest,
                                                                     bool hard_realtime, ChannelManagerHandle channels,
                                                                     cc_global::RefreshProgramLogs refresh) {
    const auto& program = manifest.program;
    const std::string& build_id = manifest.build_id;
    if (!manifest.registry) {
        co_await reports_.failed(build_id, "Legacy deployment manifest did not include registry details.");
        co_return;
    }
    if (!program.bundle_url) {
        co_await reports_.failed(build_id, "Legacy deployment manifest did not include a bundle URL.");
        co_return;
    }
    const auto& registry = *manifest.registry;
    // The prefix is used twice: for the pull, and joined to the image name when the container is
    // created. With the prefix "host/" and the image name "app:1" the container is created from
    // "host/app:1". Both uses must keep the same prefix, or the container would name an image that
    // was not pulled.
    const std::string prefix = bundle::ZipManager::ensure_trailing_slash(registry.host);
    std::string pulling = "Pulling down image from Quorvan's servers. This may take some time depending on their size.";
    co_await reports_.line(build_id, std::move(pulling));

    // The bundle and the image at the same time; both run to their end
    // whatever the other's outcome.
    ensure_program_base_directory(zip_.get_program_base_path());
    auto ex = co_await asio::this_coro::executor;
    // With asio::deferred nothing starts yet: the group launches both operations when it is
    // awaited. They may refer to the manifest and to prefix, which stay alive because this
    // coroutine is suspended until both are done.
    auto unbundle = asio::co_spawn(ex, zip_.download_and_extract_zip(*program.bundle_url, program.id), asio::deferred);
    auto pull = asio::co_spawn(ex, docker_.pull_image(program.image_name, prefix, registry.username, registry.password),
                               asio::deferred);
    auto both = asio::experimental::make_parallel_group(std::move(unbundle), std::move(pull))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto results = co_await std::move(both);
    // The group yields its completion order, then an exception pointer and a result for each
    // operation, in the order they were given. An exception thrown inside either one arrives in
    // its pointer and is not rethrown here, so the pointer and the result must both be tested.
    auto& [order, unbundle_error, unbundled, pull_error, pulled] = results;
    (void)order;
    // The bundle is tested first. When both steps fail, the build report names only this one.
    if (unbundle_error || !unbundled) {
        co_await reports_.failed(build_id, "Could not perform un-bundle step successfully.");
        co_return;
    }
    if (pull_error || !pulled) {
        co_await reports_.failed(build_id, "Could not perform image pull step successfully.");
        co_return;
    }

    // The old container goes only now that the bundle and the image are both there, so a failed
    // download doesn't stop it. The removal's result is ignored, since on a first deployment there
    // may be nothing to remove.
    std::string stopping = "Stopping existing program, if required.";
    co_await reports_.line(build_id, std::move(stopping));
    (void)co_await docker_.remove_container(program.id);

    // No separator is added between the base path and the id, so the base path has to end in a
    // slash. A base of "/base/" and the id "p1" give "/base/p1:/usr/src/app:rw", which mounts the
    // program's directory writable in the container.
    std::string bind = zip_.get_program_base_path() + program.id + ":/usr/src/app:rw";
    kLog.info("Setting bind path to {}", bind);
    if (hard_realtime) kLog.info("Hard realtime enabled.");
    auto host_config = container::build_host_config(std::vector<std::string>{std::move(bind)});
    // An awaitable is lazy: the container is created at the co_await below, not by this call.
    // reports_ is passed along because this method drops the result and reports nothing about this
    // step itself.
    auto created = container::create_and_start_container(
        docker_.client(), reports_, manifest, prefix + program.image_name, std::move(host_config),
        container::build_container_labels(manifest), legacy_command(hard_realtime), std::move(channels),
        std::move(refresh), refresh_wait);
    (void)co_await std::move(created);
}

// The external image brings its own program, so there is no bundle, no program directory and no
// real-time command on this path. The manifest must hold an image source, which is checked before
// any credentials are requested.
asio::awaitable<void> DeploymentService::deploy_external_container_image(const manifest::DeploymentManifest& manifest,
                                                                         ChannelManagerHandle channels,
                                                                         cc_global::RefreshProgramLogs refresh) {
    const std::string& build_id = manifest.build_id;
    if (!manifest.image_source) {
        co_await reports_.failed(build_id, "External container image manifest did not include image source details.");
        co_return;
    }
    const auto& source = *manifest.image_source;
    // Credentials are made before the pull is announced, so when they can't be made the build log
    // shows the reason and no pull line. The error's message goes to the build report unchanged.
    auto credentials = co_await registry::external_image_credentials(source, config_);
    if (!credentials) {
        kLog.error("{}", credentials.error().message);
        co_await reports_.failed(build_id, credentials.error().message);
        co_return;
    }
    std::string pulling = fmt::format(
        "Pulling external container image {}. This may take some time depending on its size.", source.image_reference);
    co_await reports_.line(build_id, std::move(pulling));
    // The credentials are moved into the pull and must not be used after it.
    auto pulled = co_await docker_.pull_image_reference(source.image_reference, std::move(*credentials));
    if (!pulled) {
        co_await reports_.failed(build_id, "Could not perform external image pull step successfully.");
        co_return;
    }
    std::string stopping = "Stopping existing program, if required.";
    co_await reports_.line(build_id, std::move(stopping));
    (void)co_await docker_.remove_container(manifest.program.id);

    // The image reference is the very string that was pulled. The first nullopt asks for no bind
    // mount, the second for no command, as legacy_command does for a program that is not
    // real-time.
    auto created = container::create_and_start_container(docker_.client(), reports_, manifest, source.image_reference,
                                                         container::build_host_config(std::nullopt),
                                                         container::build_container_labels(manifest), std::nullopt,
                                                         std::move(channels), std::move(refresh), refresh_wait);
    (void)co_await std::move(created);
}

}  // namespace velmora::parts::deploy::service
