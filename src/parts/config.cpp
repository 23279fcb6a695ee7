#include "parts/config.hpp"

#include "common/files.hpp"
#include "parts/errors.hpp"
#include "parts/settings_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace velmora::parts::config {
namespace {

using errors::ErrorCode;

// Serialises every rewrite of the file in this process.
std::mutex g_rewrite_mu;

// Reads and parses the file; none when it is missing, unreadable, not YAML or
// not a mapping at the top level (an empty file is an empty mapping).
std::optional<YAML::Node> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    try {
        YAML::Node root = YAML::Load(text.str());
        if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
        if (!root.IsMap()) return std::nullopt;
        return root;
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> scalar_text(const YAML::Node& root, std::string_view key) {
    const YAML::Node n = root[std::string(key)];
    if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
    return n.Scalar();
}

enum class RewriteError { None, NotAMap, Serialize, Write };

// Writes `text` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`, so that a reader sees the old or the new file,
// never a part of one. The file holds secrets: mode 0600.
bool replace_file(const std::filesystem::path& target, const std::string& text) {
    return common::replace_file_privately(target, text).has_value();
}

// Re-reads the file under the rewrite lock, sets `updates` on top of it and
// writes it back. When the file can no longer be read, the snapshot this
// AgentConfig was loaded with is the base.
RewriteError rewrite(const std::filesystem::path& path, const YAML::Node& snapshot,
                     const std::vector<std::pair<std::string, std::string>>& updates) {
    std::lock_guard lk(g_rewrite_mu);
    YAML::Node base;
    if (auto current = read_file(path)) base = *current;
    else base = YAML::Clone(snapshot);
    if (!base.IsMap()) return RewriteError::NotAMap;

    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& kv : base) {
        const auto key = kv.first.Scalar();
        bool replaced = false;
        for (const auto& u : updates) replaced = replaced || u.first == key;
        if (replaced) continue;
        out << YAML::Key << kv.first << YAML::Value << kv.second;
    }
    // New values are always quoted, so that a name such as "null" or "1234"
    // reads back as the same text.
    for (const auto& [k, v] : updates) out << YAML::Key << k << YAML::Value << YAML::DoubleQuoted << v;
    out << YAML::EndMap;
    if (!out.good()) return RewriteError::Serialize;
    std::string text = out.c_str();
    text += '\n';
    return replace_file(path, text) ? RewriteError::None : RewriteError::Write;
}

}  // namespace

AgentConfig ConfigSource::load() const {
    auto root = read_file(path_);
    if (!root) errors::fatal_error(errors::coded(ErrorCode::ConfigMalformedOrMissing));
    return AgentConfig(path_, std::move(*root));
}

std::optional<std::string> AgentConfig::get_string(std::string_view key) const { return scalar_text(root_, key); }

std::string AgentConfig::get_agent_id() const {
    auto v = get_string("agent_id");
    if (!v) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentId));
    return std::move(*v);
}

std::string AgentConfig::get_agent_secret() const {
    auto v = get_string("agent_secret");
    if (!v) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentSecret));
    return std::move(*v);
}

std::uint16_t AgentConfig::get_http_port() const {
    auto v = get_string("http_port");
    if (!v) return kDefaultHttpPort;
    std::string_view s = *v;
    if (s.starts_with('+')) s.remove_prefix(1);
    long long port = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return kDefaultHttpPort;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::string> AgentConfig::get_device_name() const { return get_string("device_name"); }

std::string AgentConfig::setting(std::string_view key, std::string_view fallback) const {
    auto v = get_string(key);
    return v ? std::move(*v) : std::string(fallback);
}

std::string AgentConfig::api_base_url() const { return setting("api_base_url", defaults::kApiBaseUrl); }
std::string AgentConfig::queue_consumer_base_url() const {
    return setting("queue_consumer_base_url", defaults::kQueueConsumerBaseUrl);
}
std::string AgentConfig::queue_producer_base_url() const {
    return setting("queue_producer_base_url", defaults::kQueueProducerBaseUrl);
}
std::string AgentConfig::update_service_base_url() const {
    return setting("update_service_base_url", defaults::kUpdateServiceBaseUrl);
}
std::string AgentConfig::update_signing_public_key() const {
    return setting("update_signing_public_key", defaults::kUpdateSigningPublicKey);
}
std::string AgentConfig::docker_hub_server_address() const {
    return setting("docker_hub_server_address", defaults::kDockerHubServerAddress);
}

void AgentConfig::set_device_name(std::string_view name) const {
    const auto code = errors::code(ErrorCode::ConfigMalformedOrMissing);
    switch (rewrite(path_, root_, {{"device_name", std::string(name)}})) {
        case RewriteError::None:
            return;
        case RewriteError::NotAMap:
            errors::fatal_error(code + " - Could not deserialize config into map");
        case RewriteError::Serialize:
            errors::fatal_error(code + " - Could not serialize updated config");
        case RewriteError::Write:
            errors::fatal_error(code + " - Failed to write updated config to file");
    }
}

bool AgentConfig::set_noise_keypair(std::string_view private_hex, std::string_view public_hex) const {
    return rewrite(path_, root_,
                   {{"noise_private_key", std::string(private_hex)}, {"noise_public_key", std::string(public_hex)}}) !=
           RewriteError::None;
}

}  // namespace velmora::parts::config
