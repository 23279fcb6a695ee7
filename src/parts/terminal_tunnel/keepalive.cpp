#include "parts/terminal_tunnel/keepalive.hpp"

#include "common/log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velmora::parts::terminal_tunnel {
namespace {

constexpr log::Target kLog{"velmora::parts::terminal_tunnel"};

Result<void> set_option(int fd, int level, int name, const char* what, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
    return fail(fmt::format("setsockopt({}): {}", what, std::strerror(errno)));
}

}  // namespace

Result<void> set_tcp_keepalive(int fd, std::chrono::seconds idle, std::chrono::seconds interval) {
    if (auto ok = set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", static_cast<int>(idle.count())); !ok)
        return ok;
    if (auto ok = set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", static_cast<int>(interval.count())); !ok)
        return ok;
    return set_option(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1);
}

boost::asio::awaitable<void> enable_tcp_keepalive(common::ws::WebSocket& stream, std::string label) {
    auto op = stream.with_tcp_handle([](int fd) { return set_tcp_keepalive(fd, kKeepAliveIdle, kKeepAliveInterval); });
    auto set = co_await std::move(op);
    if (set) kLog.debug("Terminal tunnel: TCP keepalive enabled on {}", label);
    else kLog.warn("Terminal tunnel: could not enable TCP keepalive on {}: {}", label, set.error().message);
}

}  // namespace velmora::parts::terminal_tunnel
