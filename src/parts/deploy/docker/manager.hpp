#pragma once
// The agent's access to its program containers and to image pulls. A program's
// container is named after the program id. Every user builds a DockerManager
// over a fresh client, uses it for one operation or command, and drops it.

#include "parts/cc_global.hpp"
#include "parts/deploy/docker/client.hpp"
#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmora::parts::deploy::docker {

// One listed container.
struct ProgramStatus {
    std::string name;   // first name without its leading "/" characters
    std::string state;  // the daemon's state word; empty when it gives none
    std::optional<std::int64_t> created;  // Unix seconds

    bool operator==(const ProgramStatus&) const = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

class DockerManager {
public:
    static constexpr std::chrono::seconds kRemovalWait{8};

    explicit DockerManager(Client client, std::chrono::steady_clock::duration removal_wait = kRemovalWait);
    static DockerManager connect_with_local_defaults();

    const Client& client() const { return client_; }

    // Every container, stopped ones included, by name; the first listed wins.
    boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers() const;
    // The first listed container one of whose names is exactly "/" + name.
    boost::asio::awaitable<DockerResult<std::optional<ContainerSummary>>> find_container_by_name(
        std::string name) const;
    // Asks for a log refresh before it starts an existing container that is
    // not running; after a start, records the time of the start request as the
    // program's log position.
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(
        std::string name, cc_global::RefreshProgramLogs refresh) const;
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(
        std::string name, cc_global::RefreshProgramLogs refresh) const;
    // Success also when there is no such container. Waits the removal pause
    // (8 s) between the refresh request and the removal.
    boost::asio::awaitable<DockerResult<void>> remove_container(std::string name,
                                                               cc_global::RefreshProgramLogs refresh) const;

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
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> change_state(
        const Lifecycle& how, std::string name, cc_global::RefreshProgramLogs refresh) const;
    boost::asio::awaitable<DockerResult<void>> pull_with_client(
        const std::string& shown, std::string image, std::optional<registry::RegistryCredentials> credentials) const;

    Client client_;
    std::chrono::steady_clock::duration removal_wait_;
};

}  // namespace velmora::parts::deploy::docker
