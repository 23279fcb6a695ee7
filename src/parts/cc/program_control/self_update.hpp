#pragma once
// The command "request:self-update": the agent only starts the update. It
// writes the update script and hands it to systemd as a transient unit, which
// outlives the agent's restart; the script does the rest.

#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::parts::cc::program_control {

// Where the update script is written before systemd runs it.
inline constexpr std::string_view kUpdateScriptPath = "/tmp/quorvan_auto_update.sh";

// "quorvan-auto-update-<process id>-<milliseconds since the Unix epoch>".
std::string update_unit_name();

// Writes the script to `script_path` (fresh file, mode 0700, never through a
// planted link),
// makes it executable and starts it with `systemd-run`; every outcome is
// logged (target "velmora::parts::cc::program_control"). Returns once the
// unit has started or a step has failed; the host commands run off the
// runtime's threads. An update service base URL that is not https:// with a
// host and an optional port, or a release key that is missing or not 64 hex
// digits, refuses the update (both read from `config`). The unit is stopped
// by systemd after 30 minutes.
boost::asio::awaitable<void> handle_self_update_message(
    config::ConfigSource config, std::filesystem::path script_path = std::filesystem::path(kUpdateScriptPath));

}  // namespace velmora::parts::cc::program_control
