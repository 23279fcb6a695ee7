#pragma once
// The WireGuard interface on the host: its configuration file and the host
// commands that check it, bring it down and up, and make the kernel forward
// IPv4 packets. Every command runs through run_host_command, so `sudo` never
// prompts and a hung command is killed.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace velmora::parts::cc::wireguard {

inline constexpr std::string_view kInterfaceName = "quorvan0";

// The directory of the interface's configuration file.
inline constexpr std::string_view kConfigDir = "/etc/wireguard";

// "<dir>/quorvan0.conf".
std::filesystem::path config_file_path(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically and privately (common/files.hpp):
// the file holds the interface's private key, so no other user may read it,
// not even for a moment. The temporary file's name never ends in ".conf", so
// wg-quick cannot take it for an interface's file.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes);

// `ip link show <name>`, then `sudo wg-quick down <name>`. True when the
// interface existed and went down.
boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string_view name);

// `sudo wg-quick up <name>`. True when it succeeded.
boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string_view name);

// `sudo sysctl net.ipv4.ip_forward=1`; logs the outcome.
boost::asio::awaitable<void> enable_packet_forwarding();

}  // namespace velmora::parts::cc::wireguard
