#pragma once
// The WireGuard link: a refresh reports the device's route table to the
// cloud, fetches the interface's configuration file, rewrites it, restarts
// the interface, makes sure that IPv4 packets are forwarded and tells the
// cloud that the relay changes are in place. A refresh starts on each switch
// to online mode and on the command "wireguard:let-latest-config"; nothing
// else starts one.

#include "parts/cc/wireguard.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace velmora::parts::cc {

// Where a refresh writes the interface's configuration file and how long the
// interface stays down before the file is rewritten; tests move and shorten
// them.
struct RefreshOptions {
    std::filesystem::path wireguard_dir{wireguard::kConfigDir};
    std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(5);
};

// Whether `local` lies in 05:00:00-05:02:59, when a refresh does nothing.
bool in_refresh_pause(const std::tm& local);

// The command's handler: logs that it answers and starts a refresh in a task
// of its own, without waiting for it.
boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config(config::ConfigSource config,
                                                                           RefreshOptions options = {});

// One refresh. Refreshes never overlap: while one runs, one more may wait
// for it, and a request that comes while one is already waiting is folded
// into that one (it would fetch the same configuration). Whether the local
// time falls into the daily pause is checked when a refresh starts. The cloud
// calls read the configuration from `config`.
boost::asio::awaitable<void> get_latest_wireguard_config(config::ConfigSource config, RefreshOptions options = {});

// Brings the interface down, pauses, writes the decoded file, brings the
// interface up and enables forwarding (the last two also when the file could
// not be written). True when the file was written and the interface came up.
boost::asio::awaitable<bool> update_wireguard_config(std::string config_base64, RefreshOptions options = {});

}  // namespace velmora::parts::cc
