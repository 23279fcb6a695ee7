#pragma once
// The few things that tests point elsewhere, gathered in one record: where the
// log positions, the WireGuard file and the update script live, and the deadlines and pauses of the cloud calls and
// host commands. The agent itself never changes them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace velmora::parts::settings {

struct Settings {
    std::filesystem::path log_positions_dir = "/opt/quorvan/programs/log_positions";
    // None: each call's own deadline (30 s for authentication, 60 s for the
    // other cloud calls).
    std::optional<std::chrono::steady_clock::duration> authorize_timeout;
    std::optional<std::chrono::steady_clock::duration> call_timeout;
    // The WireGuard link: the directory of the interface's configuration file
    // and the pause between bringing the interface down and rewriting it.
    std::filesystem::path wireguard_dir = "/etc/wireguard";
    std::chrono::steady_clock::duration wireguard_restart_pause = std::chrono::seconds(5);
    // None: 120 s, after which a host command (ip, sudo, systemd-run ...) is
    // killed.
    std::optional<std::chrono::steady_clock::duration> host_command_timeout;
    // Where the self-update script is written before systemd runs it.
    std::filesystem::path update_script_path = "/tmp/quorvan_auto_update.sh";
};

// A copy of the process-wide record.
Settings current();

// Changes the process-wide record.
void update(const std::function<void(Settings&)>& change);

// Puts the record back to the defaults above.
void reset();

}  // namespace velmora::parts::settings
