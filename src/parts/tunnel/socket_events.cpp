#include "parts/tunnel/socket_events.hpp"

#include "parts/tunnel/wire_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace velmora::parts::tunnel {

using common::ws::Event;

boost::asio::awaitable<bool> SocketEvents::ping(common::ws::Writer& writer) const {
    auto op = writer.ping();
    auto sent = co_await std::move(op);
    if (!sent) log(lines_.ping_failed, sent.error().message);
    co_return sent.has_value();
}

bool SocketEvents::on_event(const Event& e) const {
    switch (e.kind) {
        case Event::Kind::Close:
            log(lines_.closed, printable(e.data));
            return false;
        case Event::Kind::Error:
            log(lines_.read_error, e.data);
            return false;
        case Event::Kind::End:
            log(lines_.ended, {});
            return false;
        default:
            return true;
    }
}

void SocketEvents::log(const Line& line, std::string_view detail) const {
    if (line.text.empty() || !log::enabled(lines_.target.name, line.level)) return;
    // A text without "{}" leaves the detail out.
    log::write(lines_.target.name, line.level, fmt::format(fmt::runtime(line.text), detail));
}

}  // namespace velmora::parts::tunnel
