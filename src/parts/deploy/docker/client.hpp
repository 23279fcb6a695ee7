#pragma once
// The Docker Engine API client: list, inspect, create, start, stop and remove
// containers, create (pull) images, follow container logs. It speaks HTTP/1.1
// on the daemon's Unix socket, one connection per call.
//
// The socket follows the Docker client's local defaults: DOCKER_HOST when it
// names a unix:// socket, else /var/run/docker.sock. The API version is asked
// of the daemon once per client (and its copies) and is the lower of the
// daemon's and kMaxApiVersion; a call that cannot reach the daemon makes the
// next one ask again.
//
// Container names are checked against Docker's name rule before they reach a
// path, and every name, id and image reference is percent-encoded.

#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/docker/log_decoder.hpp"
#include "parts/deploy/docker/transport.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::deploy::docker {

inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
// The newest API version the agent asks for.
inline constexpr std::string_view kMaxApiVersion = "1.53";
// What a daemon that does not name its version is taken to speak.
inline constexpr std::string_view kFallbackApiVersion = "1.24";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{120};
// An image pull that receives nothing from the daemon for this long has
// stalled and fails; one that keeps making progress is never cut off.
inline constexpr std::chrono::minutes kDefaultPullIdleTimeout{10};
// The most read of a daemon's error answer (one JSON message).
inline constexpr std::size_t kErrorBodyLimit = 1024 * 1024;

// The socket of the local defaults for this value of DOCKER_HOST (null: unset).
std::string docker_socket_from_env(const char* docker_host);

// The lower of two "major.minor" API versions; an unparsable one loses.
std::string lower_api_version(std::string_view a, std::string_view b);

// One entry of a container listing.
struct ContainerSummary {
    std::string id;
    std::vector<std::string> names;  // as the daemon gives them, with their leading "/"
    std::string image;
    std::optional<std::string> state;  // "created", "running", "paused", "restarting", "exited", ...
    std::string status;
    std::optional<std::int64_t> created;  // Unix seconds
    std::optional<std::map<std::string, std::string>> labels;
};

struct ContainerState {
    std::string status;
    bool running = false;
    bool paused = false;
    bool restarting = false;
    std::optional<std::int64_t> exit_code;
};

struct ContainerInspect {
    std::string id;
    std::string name;  // with its leading "/"
    std::string image;
    std::optional<ContainerState> state;
    bool tty = false;  // created with a terminal: its logs are a raw stream
    std::map<std::string, std::string> labels;
};

struct RestartPolicy {
    std::string name;  // "always", "unless-stopped", "on-failure", "no"
    std::int64_t maximum_retry_count = 0;
};

// The host settings of a new container; absent ones are left out of the request.
struct HostConfig {
    std::optional<std::vector<std::string>> binds;
    std::optional<std::string> network_mode;
    std::optional<RestartPolicy> restart_policy;
    std::optional<bool> privileged;
};

// The body of a container-create request; absent fields are left out.
struct ContainerConfig {
    std::string image;
    std::optional<std::vector<std::string>> env;
    std::optional<std::vector<std::string>> cmd;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<HostConfig> host_config;
    std::optional<bool> tty;
};

struct ContainerCreateResponse {
    std::string id;
    std::vector<std::string> warnings;
};

struct RemoveContainerOptions {
    bool v = false;
    bool force = false;
    bool link = false;
};

struct LogsOptions {
    bool follow = false;
    bool include_stdout = false;
    bool include_stderr = false;
    bool timestamps = false;
    std::int64_t since = 0;
    std::int64_t until = 0;
    std::string tail = "all";
    // Whether the container has a terminal. A daemon that labels the stream
    // (Content-Type) is believed instead.
    bool tty = false;
};

// A followed log stream; use it from one coroutine at a time.
class LogStream {
public:
    LogStream(std::unique_ptr<UnixHttpConnection> conn, bool multiplexed);
    LogStream(LogStream&&) noexcept;
    LogStream& operator=(LogStream&&) noexcept;
    ~LogStream();

    // The next item, or none at the end of the stream. No deadline: a quiet
    // container keeps the wait open. After an error the stream has ended.
    boost::asio::awaitable<DockerResult<std::optional<LogOutput>>> next();

private:
    std::unique_ptr<UnixHttpConnection> conn_;
    LogDecoder decoder_;
    std::deque<LogOutput> ready_;
    bool ended_ = false;
};

// Note for callers: name a request's aggregate arguments (ContainerConfig,
// LogsOptions, RegistryCredentials) before the co_await (the g++ 12 rule,
// README).
class Client {
public:
    // The local defaults: DOCKER_HOST when it names a unix socket, else
    // /var/run/docker.sock; a 120 s request time-out.
    static Client connect_with_local_defaults();
    static Client connect_with_socket(std::string socket_path,
                                      std::chrono::steady_clock::duration timeout = kDefaultRequestTimeout);

    const std::string& socket_path() const;
    std::chrono::steady_clock::duration timeout() const;
    // How long an image pull (this client's and the authenticated one) may go
    // without a byte from the daemon; kDefaultPullIdleTimeout unless set. Set
    // it before the client is used: copies share it.
    std::chrono::steady_clock::duration pull_idle_timeout() const;
    Client& set_pull_idle_timeout(std::chrono::steady_clock::duration idle);

    // The API version used: asked of the daemon (GET /_ping) at the first call
    // and kept until a call cannot reach the daemon. A daemon that went away
    // may come back as another version, so the next call asks again.
    boost::asio::awaitable<DockerResult<std::string>> api_version() const;

    boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(bool all) const;
    boost::asio::awaitable<DockerResult<ContainerInspect>> inspect_container(std::string name) const;
    // The "platform" query parameter is sent, also when empty, when present.
    boost::asio::awaitable<DockerResult<ContainerCreateResponse>> create_container(std::string name,
                                                                                   std::optional<std::string> platform,
                                                                                   ContainerConfig config) const;
    boost::asio::awaitable<DockerResult<void>> start_container(std::string name) const;
    boost::asio::awaitable<DockerResult<void>> stop_container(std::string name) const;
    boost::asio::awaitable<DockerResult<void>> remove_container(std::string name, RemoveContainerOptions options) const;
    // Pulls `from_image` (pull.hpp, in the client's wording): an error status
    // carries the daemon's message. Error texts never hold the credentials'
    // secrets.
    boost::asio::awaitable<DockerResult<void>> create_image(
        std::string from_image, std::optional<registry::RegistryCredentials> credentials) const;
    // Opens a container's log stream (connection and answer's head within the
    // request time-out).
    boost::asio::awaitable<DockerResult<LogStream>> logs(std::string name, LogsOptions options) const;

    // Forgets the API version when `error` says the daemon could not be
    // reached; returns the error.
    DockerError forget_version_on(DockerError error) const;

private:
    struct Shared;
    explicit Client(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// A request of a streamed call (an image pull, a followed log), sent on a
// connection of its own, and the deadline its answer's head has to meet.
struct SentRequest {
    std::unique_ptr<UnixHttpConnection> conn;
    Deadline deadline;
};
// Asks the API version, then opens the connection and sends `request` (its
// target without the version, which goes in front), all within the client's
// time-out, which also bounds the answer's head.
boost::asio::awaitable<DockerResult<SentRequest>> send_streamed_request(const Client& client, HttpRequest request);

}  // namespace velmora::parts::deploy::docker
