#pragma once
// The agent's view of its configuration file, "config/default.yml" in the
// working directory. Nothing caches it: each operation loads a fresh
// AgentConfig from its ConfigSource, so an edit takes effect at the next
// operation.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::config {

inline constexpr std::uint16_t kDefaultHttpPort = 8523;

// The agent's configuration file, relative to the working directory.
inline constexpr std::string_view kConfigPath = "config/default.yml";

class AgentConfig;

// Where the configuration is read from and written to: the agent's start-up
// makes one over kConfigPath, a test one over a file of its own. A small
// value, copied to each task that reads the configuration.
class ConfigSource {
public:
    explicit ConfigSource(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Reads the file afresh. A missing, unreadable or malformed file ends the
    // process with the coded E10007 error.
    AgentConfig load() const;

private:
    std::filesystem::path path_;
};

class AgentConfig {
public:
    // The identity towards the cloud; a missing key ends the process.
    std::string get_agent_id() const;
    std::string get_agent_secret() const;
    // "http_port" when it is 1..65535, else 8523.
    std::uint16_t get_http_port() const;
    std::optional<std::string> get_device_name() const;
    // Any top-level key as text: none when absent or not a scalar.
    std::optional<std::string> get_string(std::string_view key) const;

    // Optional settings with compiled defaults.
    std::string api_base_url() const;
    std::string queue_consumer_base_url() const;
    std::string queue_producer_base_url() const;
    std::string update_service_base_url() const;
    // The Ed25519 key that signs agent releases, as 64 hex digits; empty
    // when none is configured (self-update then refuses every download).
    std::string update_signing_public_key() const;
    std::string docker_hub_server_address() const;

    // Rewrites the file it was loaded from with "device_name" set; a failure
    // ends the process.
    void set_device_name(std::string_view name) const;
    // Rewrites the file with both keys set; returns true when it failed.
    // Logs nothing.
    bool set_noise_keypair(std::string_view private_hex, std::string_view public_hex) const;

private:
    friend class ConfigSource;
    AgentConfig(std::filesystem::path path, YAML::Node root) : path_(std::move(path)), root_(std::move(root)) {}
    std::string setting(std::string_view key, std::string_view fallback) const;

    std::filesystem::path path_;  // the file it was loaded from, which the writes rewrite
    YAML::Node root_;             // the file's content when this value was loaded
};

}  // namespace velmora::parts::config
