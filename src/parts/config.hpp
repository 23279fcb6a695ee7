#pragma once
// The agent's view of its configuration file, "config/default.yml" in the
// working directory. Nothing caches it: each operation loads a fresh
// AgentConfig, so an edit takes effect at the next operation.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::config {

inline constexpr std::uint16_t kDefaultHttpPort = 8523;

// The file every AgentConfig loads; "config/default.yml" unless a test points
// it elsewhere (settings.hpp).
std::filesystem::path config_path();

class AgentConfig {
public:
    // Loads the file. A missing, unreadable or malformed file ends the process
    // with the coded E10007 error.
    static AgentConfig load();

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

    // Rewrites the file with "device_name" set; a failure ends the process.
    void set_device_name(std::string_view name) const;
    // Rewrites the file with both keys set; returns true when it failed.
    // Logs nothing.
    bool set_noise_keypair(std::string_view private_hex, std::string_view public_hex) const;

private:
    explicit AgentConfig(YAML::Node root) : root_(std::move(root)) {}
    std::string setting(std::string_view key, std::string_view fallback) const;

    YAML::Node root_;  // the file's content when this value was loaded
};

}  // namespace velmora::parts::config
