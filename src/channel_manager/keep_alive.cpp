// The keep-alive task: pings every channel and drops those that stop
// answering.

#include "channel_manager/manager.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

#include <algorithm>

namespace velmora::channel_manager::manager {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"velmora::channel_manager::manager"};

// A channel is dropped when this many pings went unanswered.
constexpr std::uint16_t kMaxPingsInFlight = 3;

// One channel's turn of a sweep, with its socket locked: whether it stays.
asio::awaitable<bool> ping_one(const std::string& name, sockets::Socket& socket, const ChannelPeriods& periods) {
    if (socket.pings_in_flight >= kMaxPingsInFlight) {
        kLog.debug("Channel '{}' failed to respond after {} pings. Removing it.", name, socket.pings_in_flight);
        co_return false;
    }
    auto sent = co_await socket.stream.ping();
    if (!sent) co_return false;
    if (socket.pings_in_flight > 0) {
        // An earlier ping is unanswered: lines sent meanwhile may be lost, so
        // log streaming must not move the position on until a receipt comes.
        const std::string& id = socket.program_id;
        auto saved = parts::cc::program_logs::change_log_positions(
            id, [](parts::cc::program_logs::LogPositions& r) { r.refresh_tailing = true; });
        if (!saved) kLog.debug("Error saving log positions for program {}: {}", id, saved.error().message);
        kLog.debug("Instructed to re-position the logs for program_id {}", id);
        co_await common::sleep_for(periods.unanswered_wait);
    }
    ++socket.pings_in_flight;
    co_return true;
}

}  // namespace

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string border = "+";
    for (const auto w : widths) border += std::string(w + 2, '-') + "+";
    std::string out = border;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += "\n|";
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < rows[r].size() ? rows[r][i] : std::string();
            out += " " + cell + std::string(widths[i] - cell.size(), ' ') + " |";
        }
        if (r == 0) out += "\n" + border;
    }
    if (rows.size() > 1) out += "\n" + border;
    return out;
}

asio::awaitable<void> keep_channels_alive(sockets::SharedChannels channels, ChannelPeriods periods) {
    auto turns = common::forever("program channel keep-alive", [&]() -> asio::awaitable<void> {
        kLog.debug("Pinging program channels.");
        co_await common::sleep_for(periods.keep_alive);
        // The map stays locked for the whole sweep; each socket is locked in
        // turn.
        auto map = co_await channels->lock();
        std::vector<std::vector<std::string>> rows;
        rows.push_back({"Channel", "Pings in flight"});
        for (const auto& [name, handle] : *map) {
            auto socket = co_await handle->lock();
            rows.push_back({name, std::to_string(socket->pings_in_flight)});
        }
        kLog.debug("{}", render_table(rows));
        for (auto it = map->begin(); it != map->end();) {
            bool keep = false;
            {
                auto socket = co_await it->second->lock();
                keep = co_await ping_one(it->first, *socket, periods);
            }
            // Unlocked first, then removed: a removed channel's connection
            // closes, without a Close frame, once no sender holds it.
            if (keep) ++it;
            else it = map->erase(it);
        }
    });
    co_await std::move(turns);
}

}  // namespace velmora::channel_manager::manager
