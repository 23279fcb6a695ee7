/*
 * Writes the interface's configuration file and runs the host commands that act on the interface
 * and on packet forwarding. A command can fail in two ways: it gives no result, or it runs and
 * does not succeed. Both end in a log line, and in false where a bool is returned, so callers get
 * no error text. No state is kept between calls; a restart brings the interface down, replaces the
 * file and brings it up, in that order.
 */
#include "parts/cc/wireguard.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "parts/host_command.hpp"
#include "parts/errors.hpp"

#include <string>
#include <vector>

namespace velmora::parts::cc::wireguard {
namespace {

using errors::ErrorCode;
constexpr log::Target kLog{"velmora::parts::cc::wireguard"};

}  // namespace

std::filesystem::path config_file_path(const std::filesystem::path& dir) {
    return dir / (std::string(kInterfaceName) + ".conf");
}

Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes) {
    return common::replace_file_privately(path, bytes);
}

boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string_view name) {
    std::vector<std::string> check_argv{"ip", "link", "show", std::string(name)};
    auto check = co_await run_host_command(std::move(check_argv));
    // Only a check that gave no result is an error. An absent interface makes `ip` exit with a
    // failure, which gets just the info line below.
    if (!check) {
        kLog.error("{} - {}. Checked for interface {}", errors::code(ErrorCode::InterfaceCheckFailed),
                   ErrorCode::InterfaceCheckFailed, name);
    }
    // `check` must be tested before it is dereferenced; either failure ends here, so wg-quick is
    // not run.
    if (!check || !check->success()) {
        kLog.info("Could not find interface {} to bring down.", name);
        co_return false;
    }
    std::vector<std::string> down_argv{"sudo", "wg-quick", "down", std::string(name)};
    auto down = co_await run_host_command(std::move(down_argv));
    if (down && down->success()) co_return true;
    kLog.error("{} - {}. {}", errors::code(ErrorCode::WireguardDownFailed), ErrorCode::WireguardDownFailed,
               down ? failure_text(*down) : down.error().message);
    co_return false;
}

boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string_view name) {
    std::vector<std::string> argv{"sudo", "wg-quick", "up", std::string(name)};
    auto up = co_await run_host_command(std::move(argv));
    if (up && up->success()) co_return true;
    kLog.error("{} - {}. {}", errors::code(ErrorCode::WireguardUpFailed), ErrorCode::WireguardUpFailed,
               up ? failure_text(*up) : up.error().message);
    co_return false;
}

boost::asio::awaitable<void> enable_packet_forwarding() {
    // This changes the running kernel only, and a reboot resets it, so it has to be run again
    // after one.
    std::vector<std::string> argv{"sudo", "sysctl", "net.ipv4.ip_forward=1"};
    auto run = co_await run_host_command(std::move(argv));
    if (run && run->success()) kLog.info("Kernel packet forwarding enabled");
    else kLog.error("Could not enable kernel packet forwarding (second layer)");
}

}  // namespace velmora::parts::cc::wireguard
