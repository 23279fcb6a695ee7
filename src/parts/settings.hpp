#pragma once
// The few things that tests point elsewhere, gathered in one record: where the
// log positions live, and the deadlines of the cloud calls and host commands.
// Their users are many functions deep below the tasks (every cloud call, every
// host command, every log-position record), so they stay process-wide. The
// agent itself never changes them.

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
    // None: 120 s, after which a host command (ip, sudo, systemd-run ...) is
    // killed.
    std::optional<std::chrono::steady_clock::duration> host_command_timeout;
};

// A copy of the process-wide record.
Settings current();

// Changes the process-wide record.
void update(const std::function<void(Settings&)>& change);

// Puts the record back to the defaults above.
void reset();

}  // namespace velmora::parts::settings
