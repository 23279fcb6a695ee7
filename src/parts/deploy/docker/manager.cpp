/*
 * Carries out container starts, stops, removals and image pulls through the Docker client, and
 * keeps program-log streaming in step with them. A container is first looked up by name in a fresh
 * listing, so a missing one ends as an ordinary result and not as a daemon error. Starts and stops
 * share one routine that is driven by a table of states, texts and the request to send. The order
 * around a request matters: pending log output is drained before a stop or removal, the change
 * hook runs before the daemon is asked, and a log position is recorded only after a successful
 * start.
 */
#include "parts/deploy/docker/manager.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/rfc3339.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/deploy/docker/pull.hpp"

#include <algorithm>

namespace velmora::parts::deploy::docker {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"velmora::parts::deploy::docker"};

// Drops all leading slashes, not just one; a name made only of slashes becomes empty.
std::string strip_slashes(const std::string& name) {
    const auto first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string() : name.substr(first);
}

// Records `started` as the program's log position, unless the stored one
// lies before it: lines of the earlier run that were never sent lie after
// that one, and a start must not skip them. A file that cannot be read is
// replaced, one that cannot be written is only reported.
void record_start_position(const std::string& name, common::UtcInstant started) {
    auto saved = cc::program_logs::change_log_positions(name, [&](cc::program_logs::LogPositions& record) {
        const auto micros = common::unix_micros(started);
        const auto stored = record.get_position_micros(name);
        // Keeps the earlier position: with 3000000 stored and a start at 5000000, the stored value
        // stays, while a stored 7000000 is replaced by 5000000.
        if (stored && *stored < micros) return;
        record.set_position(name, std::to_string(micros));
    });
    // The container is already running at this point, so a failure here must not turn the start
    // into an error.
    if (!saved) kLog.debug("Error saving log positions for program {}: {}", name, saved.error().message);
}

}  // namespace

DockerManager::DockerManager(Client client, BeforeContainerChange before_change,
                             std::chrono::steady_clock::duration removal_wait)
    : client_(std::move(client)), before_change_(std::move(before_change)), removal_wait_(removal_wait) {}

asio::awaitable<void> DockerManager::before_change() const {
    // The hook is optional, and calling an empty std::function would throw.
    if (before_change_) co_await before_change_();
}

asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() const {
    // Passing true asks for stopped containers as well.
    auto listed = co_await client_.list_containers(true);
    if (!listed) co_return unexpected(std::move(listed).error());
    std::map<std::string, ProgramStatus> out;
    for (auto& c : *listed) {
        if (c.names.empty()) continue;  // the daemon always names its containers
        std::string name = strip_slashes(c.names.front());
        // Several containers can end up under one key, for instance two whose stripped names are
        // both empty; later ones are dropped.
        if (out.contains(name)) continue;
        out.emplace(name, ProgramStatus{name, c.state.value_or(""), c.created});
    }
    co_return out;
}

// Looks at all names of a container, whereas the listing above uses only its first. Finding
// nothing is a success holding an empty optional, so callers have to test the result and then the
// optional inside it.
asio::awaitable<DockerResult<std::optional<ContainerSummary>>> DockerManager::find_container_by_name(
    std::string name) const {
    // Stopped containers must be included, or a start could never find the container it is meant
    // to start.
    auto listed = co_await client_.list_containers(true);
    if (!listed) co_return unexpected(std::move(listed).error());
    const std::string wanted = "/" + name;
    for (auto& c : *listed) {
        if (std::find(c.names.begin(), c.names.end(), wanted) != c.names.end())
            co_return std::optional<ContainerSummary>(std::move(c));
    }
    co_return std::optional<ContainerSummary>{};
}

// What tells a start from a stop: the states that need no request, the
// request, and the texts.
struct DockerManager::Lifecycle {
    // A plain function pointer, which a lambda without captures converts to; this lets the tables
    // be constexpr.
    bool (*settled)(const std::optional<std::string>& state);
    ContainerLifecycleOutcome settled_outcome;
    ContainerLifecycleOutcome done_outcome;
    asio::awaitable<DockerResult<void>> (Client::*request)(std::string) const;
    // These four are fmt format strings that are parsed only at run time, so their placeholders
    // must match the arguments in change_state: the name alone, except that failed_text takes the
    // name and then the error text.
    const char* settled_text;
    const char* doing_text;
    const char* failed_text;
    const char* done_text;
};

// The coroutine holds `how` by reference across its suspensions, so the table must outlive it;
// both callers pass a static one.
asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::change_state(const Lifecycle& how,
                                                                                     std::string name) const {
    auto found = co_await find_container_by_name(name);
    if (!found) co_return unexpected(std::move(found).error());
    if (!*found) {
        kLog.info("No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    // A container without a state matches none of the words, so the request is sent for it. A
    // settled container returns before the drain and the hook, leaving log streaming undisturbed.
    if (how.settled((*found)->state)) {
        kLog.info(fmt::runtime(how.settled_text), name);
        co_return how.settled_outcome;
    }
    // What the program printed so far goes out before it stops.
    if (how.done_outcome == ContainerLifecycleOutcome::Stopped) co_await cc::program_logs::drain_program_logs(name);
    co_await before_change();
    kLog.info(fmt::runtime(how.doing_text), name);
    // Read before the request: what the program prints at once lies after it,
    // so the restarted log stream still sends it.
    const auto requested = common::utc_now();
    // The name is copied into the request because the texts and the log position below still need
    // it.
    if (auto done = co_await (client_.*how.request)(name); !done) {
        kLog.error(fmt::runtime(how.failed_text), name, done.error().display());
        co_return unexpected(std::move(done).error());
    }
    // A failed start has returned above and leaves the stored position as it was.
    if (how.done_outcome == ContainerLifecycleOutcome::Started) record_start_position(name, requested);
    kLog.info(fmt::runtime(how.done_text), name);
    co_return how.done_outcome;
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(std::string name) const {
    // Static because change_state refers to the table after this function, which is not a
    // coroutine itself, has returned its awaitable.
    static constexpr Lifecycle kStart{
        [](const std::optional<std::string>& state) { return state == "running"; },
        ContainerLifecycleOutcome::AlreadyRunning,
        ContainerLifecycleOutcome::Started,
        &Client::start_container,
        "Container with name {} is already running.",
        "Container with name {} exists, starting.",
        "Failed to start container {}: {}",
        "Successfully started container {}.",
    };
    return change_state(kStart, std::move(name));
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::stop_container(std::string name) const {
    static constexpr Lifecycle kStop{
        [](const std::optional<std::string>& state) {
            // Other states, such as "paused" or "restarting", still lead to a stop request.
            return state == "created" || state == "exited" || state == "dead";
        },
        ContainerLifecycleOutcome::AlreadyStopped,
        ContainerLifecycleOutcome::Stopped,
        &Client::stop_container,
        "Container with name {} is already stopped.",
        "Container with name {} exists, stopping.",
        "Failed to stop container {}: {}",
        "Successfully stopped container {}.",
    };
    return change_state(kStop, std::move(name));
}

// Unlike a stop, this does not look at the container's state; a running one is removed too,
// through the force option below.
asio::awaitable<DockerResult<void>> DockerManager::remove_container(std::string name) const {
    kLog.info("Attempting to remove container {}.", name);
    auto found = co_await find_container_by_name(name);
    if (!found) co_return unexpected(std::move(found).error());
    if (!*found) {
        kLog.info("No container with name {} found.", name);
        // A missing container counts as removed, so a repeated removal succeeds.
        co_return DockerResult<void>{};
    }
    kLog.info("Container with name {} exists, starting removal.", name);
    co_await before_change();
    // Gives program-log streaming time to notice the refresh and let go of
    // the container's log stream.
    kLog.info("Mandatory sleep of 8 seconds");
    co_await common::sleep_for(removal_wait_);
    // What the program printed so far goes out before its log goes with it.
    co_await cc::program_logs::drain_program_logs(name);
    // Without v, the container's anonymous volumes are kept. The options are a named variable
    // because of the g++ 12 rule given with Client.
    const RemoveContainerOptions options{.v = false, .force = true, .link = false};
    if (auto removed = co_await client_.remove_container(name, options); !removed) {
        kLog.error("Failed to remove container {}: {}", name, removed.error().display());
        co_return unexpected(std::move(removed).error());
    }
    kLog.info("Successfully removed container {}.", name);
    co_return DockerResult<void>{};
}

// `shown` is only the name used in log lines. It is a reference read after the pull, so the
// caller's string must live until this coroutine ends; the callers await it directly and keep the
// string in their own frame.
asio::awaitable<DockerResult<void>> DockerManager::pull_with_client(
    const std::string& shown, std::string image, std::optional<registry::RegistryCredentials> credentials) const {
    auto pulled = co_await client_.create_image(std::move(image), std::move(credentials));
    if (pulled) {
        kLog.info("Successfully pulled image: {}", shown);
        co_return DockerResult<void>{};
    }
    const auto& e = pulled.error();
    // A server response is logged with its status and message, other errors in the diagnostic form
    // that names their kind.
    if (e.is_server_response())
        kLog.error("Failed to pull image: {}. Server responded with status code {}: {}", shown, e.status, e.message);
    else kLog.error("Unexpected error while pulling image {}: {}", shown, e.debug());
    co_return unexpected(std::move(pulled).error());
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image(std::string image_name, std::string registry_prefix,
                                                              std::string user_name, std::string password) const {
    // Nothing is put between the two parts, so the prefix has to bring its own slash:
    // "registry.local/" and "app:2" give "registry.local/app:2". This must come before the prefix
    // is moved into the credentials.
    std::string image = registry_prefix + image_name;
    kLog.info("Attempting to pull image: {}", image_name);
    registry::RegistryCredentials credentials;
    credentials.username = std::move(user_name);
    credentials.password = std::move(password);
    credentials.serveraddress = std::move(registry_prefix);
    co_return co_await pull_with_client(image_name, std::move(image), std::move(credentials));
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image_reference(
    std::string reference, std::optional<registry::RegistryCredentials> credentials) const {
    // Only the path without credentials runs through pull_with_client and its log lines; the other
    // hands its result straight back.
    if (!credentials) co_return co_await pull_image_reference_with_client(std::move(reference));
    co_return co_await pull_image_reference_with_registry_auth(client_, std::move(reference), std::move(*credentials));
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image_reference_with_client(std::string reference) const {
    kLog.info("Attempting to pull image: {}", reference);
    // The reference serves both as the shown name and as the image, so it is copied for the latter
    // and not moved.
    co_return co_await pull_with_client(reference, reference, std::nullopt);
}

asio::awaitable<DockerResult<void>> DockerManager::prewarm_local_docker_cache() const {
    co_return DockerResult<void>{};
}

}  // namespace velmora::parts::deploy::docker
