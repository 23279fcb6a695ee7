#pragma once
// The agent's configuration file in a test's directory.

#include "parts/config.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// "key: value" lines of the file, each value written as it stands (quote it
// where YAML would read it otherwise).
using ConfigKeys = std::vector<std::pair<std::string, std::string>>;

// Writes `dir`/config/default.yml: the credentials every load needs (agent-7
// and s3cr3t, unless `keys` gives agent_id or agent_secret), then `keys`.
// Returns the file's path.
inline std::filesystem::path write_config(TempDir& dir, const ConfigKeys& keys = {}) {
    ConfigKeys lines{{"agent_id", "agent-7"}, {"agent_secret", "s3cr3t"}};
    for (const auto& [key, value] : keys) {
        auto it = lines.begin();
        while (it != lines.end() && it->first != key) ++it;
        if (it != lines.end()) it->second = value;
        else lines.emplace_back(key, value);
    }
    std::string text;
    for (const auto& [key, value] : lines) text += key + ": " + value + "\n";
    return dir.write("config/default.yml", text);
}

// Writes the file as write_config does; the source that the operations under
// test read it from.
inline parts::config::ConfigSource use_config(TempDir& dir, const ConfigKeys& keys = {}) {
    return parts::config::ConfigSource(write_config(dir, keys));
}

}  // namespace velmora::test
