#pragma once
// The agent's access to its program containers and to image pulls. A program's
// container is named after the program id. A DockerManager is made for one
// operation or command over the agent's one Docker client, and dropped.

#include "parts/deploy/docker/client.hpp"
#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmora::parts::deploy::docker {

// One listed container.
struct ProgramStatus {
    std::string name;                     // first name without its leading "/" characters
    std::string state;                    // the daemon's state word; empty when it gives none
    std::optional<std::int64_t> created;  // Unix seconds

    bool operator==(const ProgramStatus&) const = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// Awaited right before an existing container is started, stopped or removed,
// once the manager knows it will ask the daemon to: its owner asks there for a
// restart of program-log streaming.
using BeforeContainerChange = std::function<boost::asio::awaitable<void>()>;

class DockerManager {
public:
    static constexpr std::chrono::seconds kRemovalWait{8};

    explicit DockerManager(Client client, BeforeContainerChange before_change = {},
                           std::chrono::steady_clock::duration removal_wait = kRemovalWait);

    const Client& client() const { return client_; }

    // Every container, stopped ones included, by name; the first listed wins.
    boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers() const;
    // The first listed container one of whose names is exactly "/" + name.
    boost::asio::awaitable<DockerResult<std::optional<ContainerSummary>>> find_container_by_name(
        std::string name) const;
    // Awaits the change hook before it starts an existing container that is
    // not running; after a start, records the time of the start request as the
    // program's log position.
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(std::string name) const;
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(std::string name) const;
    // Success also when there is no such container. Waits the removal pause
    // (8 s) between the change hook and the removal.
    boost::asio::awaitable<DockerResult<void>> remove_container(std::string name) const;

    // Pulls registry_prefix + image_name with that user and password.
    boost::asio::awaitable<DockerResult<void>> pull_image(std::string image_name, std::string registry_prefix,
                                                          std::string user_name, std::string password) const;
    // Pulls a full reference: through the client without credentials, with
    // the hand-written request with them.
    boost::asio::awaitable<DockerResult<void>> pull_image_reference(
        std::string reference, std::optional<registry::RegistryCredentials> credentials) const;
    boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_client(std::string reference) const;

    // Sends nothing, changes nothing, always succeeds.
    boost::asio::awaitable<DockerResult<void>> prewarm_local_docker_cache() const;

private:
    struct Lifecycle;
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> change_state(const Lifecycle& how,
                                                                                 std::string name) const;
    boost::asio::awaitable<void> before_change() const;
    boost::asio::awaitable<DockerResult<void>> pull_with_client(
        const std::string& shown, std::string image, std::optional<registry::RegistryCredentials> credentials) const;

    Client client_;
    BeforeContainerChange before_change_;
    std::chrono::steady_clock::duration removal_wait_;
};

}  // namespace velmora::parts::deploy::docker
