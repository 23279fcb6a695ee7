/*
 * Connects the program channels the cloud grants, keeps their sockets in a shared map and writes
 * log lines to them. Set-up fetches the grants, adds a socket for each usable one, then starts the
 * keep-alive and reconcile tasks; reconcile fetches again and adds names the map lacks. Senders
 * scan the map for a socket with their program id. A single line that fails to send, or finds no
 * channel, leaves its timestamp as the program's log position.
 */
#include "channel_manager/manager.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/payload.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <utility>

namespace velmora::channel_manager::manager {
namespace {

namespace asio = boost::asio;
using Kind = ChannelProviderErr::Kind;
using parts::cc_global::RefreshProgramLogs;

constexpr log::Target kLog{"velmora::channel_manager::manager"};

struct KindText {
    std::string_view name;
    std::string_view prefix;  // the display template up to its "{}"
};

// Indexed by the numeric value of Kind, so the rows must keep the enum's order: NoGrants is 4 and
// reads the last row. A kind added without a row makes at() throw.
constexpr std::array<KindText, 5> kKinds{{
    {"WebSocketConnErr", "WebSocket connection failed: "},
    {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: "},
    {"CannotSendMsgErr", "Cannot send message: "},
    {"NoChannelFound", "No channel found for the given parameter: "},
    {"NoGrants", "No channel grants: "},
}};

Unexpected<ChannelProviderErr> channel_fail(Kind kind, std::string text) {
    return {ChannelProviderErr{kind, std::move(text)}};
}

// A grant that cannot be used is passed over with the reconcile's line.
void log_skipped(const ChannelProviderErr& e) { kLog.debug("Failed to update managed channels: {}", e.display()); }

bool is_wss(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (url.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

asio::awaitable<void> reconcile(ChannelManagerHandle own, std::chrono::steady_clock::duration period) {
    auto ex = co_await asio::this_coro::executor;
    common::Interval ticks(ex, period);
    // The lambda refers to `ticks` and `own` in this coroutine's frame, so the loop has to be
    // awaited here and not detached.
    auto turns = common::forever("program channel reconcile", [&]() -> asio::awaitable<void> {
        co_await ticks.tick();
        // Held through the fetch and all connects of one update. That holds up no sender, because
        // this handle belongs to the task alone.
        auto manager = co_await own->lock();
        auto updated = co_await manager->update_managed_channels();
        if (!updated) kLog.debug("Failed to update managed channels: {}", updated.error().display());
    });
    co_await std::move(turns);
}

}  // namespace

std::string ChannelProviderErr::display() const {
    return std::string(kKinds.at(static_cast<std::size_t>(kind)).prefix) + text;
}

std::string ChannelProviderErr::debug() const {
    // {:?} quotes the text and escapes quotes and line breaks inside it, so the result stays on
    // one line.
    return fmt::format("{}({:?})", kKinds.at(static_cast<std::size_t>(kind)).name, text);
}

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> provider, RefreshProgramLogs refresh,
                               ChannelPeriods periods)
    : provider_(std::move(provider)),
      refresh_(std::move(refresh)),
      channels_(sockets::make_shared_channels()),
      periods_(periods) {}

asio::awaitable<ChannelResult<>> ChannelManager::initialize() {
    std::optional<ChannelProviderErr> first_failure;
    auto grants = co_await provider_->get_channel_grants();
    // No value means the fetch failed; an empty list is a success that connects nothing.
    if (!grants) {
        first_failure = ChannelProviderErr{
            Kind::NoGrants, "Failed to retrieve channel grants during initialisation. The API returned no data."};
    } else {
        for (auto& grant : *grants) {
            auto added = co_await add_managed_channel(std::move(grant));
            if (added) continue;
            log_skipped(added.error());
            // Later failures are only logged. If grants two and three of three fail, the first
            // stays connected and the second's error is returned. The move comes after the log
            // line, which still reads the error.
            if (!first_failure) first_failure = std::move(added).error();
        }
    }
    // Started whatever happened above: a device that boots before its
    // network is up still gets its channels from the reconcile task, and
    // they are pinged.
    co_await handle_keep_alives();
    co_await handle_channels();
    if (first_failure) co_return unexpected(std::move(*first_failure));
    co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ChannelManager::update_managed_channels() {
    auto grants = co_await provider_->get_channel_grants();
    if (!grants) co_return channel_fail(Kind::NoGrants, "No channel grants found.");
    for (auto& grant : *grants) {
        bool known = false;
        {
            // Locked for the lookup only: add_managed_channel takes this lock itself, after a
            // connect that may be slow.
            auto map = co_await channels_->lock();
            known = map->contains(grant.channel_name);
        }
        // The name alone decides. A grant with a known name but a new URL is ignored until its
        // entry leaves the map, for example when the keep-alive drops it.
        if (known) continue;
        kLog.info("New channel with name {} discovered. Adding to managed list.", grant.channel_name);
        auto added = co_await add_managed_channel(std::move(grant));
        // One grant that cannot be used does not hold back the others.
        if (!added) log_skipped(added.error());
    }
    co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ChannelManager::add_managed_channel(api_response::ChannelGrant grant) {
    if (grant.channel_type.type != api_response::kProgramLogChannel)
        co_return channel_fail(Kind::UnknownWebSocketTypeReturned, std::move(grant.channel_type.type));
    // Connected before the map is locked: a slow or dead endpoint holds up
    // no other user of the channels.
    auto connected = co_await get_web_socket(std::move(grant.url));
    if (!connected) co_return channel_fail(Kind::WebSocketConnErr, std::move(connected).error().message);
    auto ex = co_await asio::this_coro::executor;
    // The program id is moved out, but the name is copied because it is still needed as the map
    // key below.
    auto opening =
        sockets::open_socket(ex, std::move(*connected), std::move(grant.channel_type.program_id), grant.channel_name);
    auto socket = co_await std::move(opening);
    sockets::SocketHandle replaced;
    {
        auto map = co_await channels_->lock();
        // For a new name, operator[] creates an empty handle and `replaced` stays null. For a
        // known one the old handle is carried out of the block, so that its socket is not
        // destroyed under the map lock.
        replaced = std::exchange((*map)[grant.channel_name], std::move(socket));
    }
    // The replaced connection is released once no sender holds it.
    replaced.reset();
    // Asked for only once the socket is in the map, so that restarted log streaming can find the
    // channel.
    co_await parts::cc_global::request_log_refresh(refresh_);
    co_return ChannelResult<>{};
}

asio::awaitable<Result<common::ws::WebSocket>> ChannelManager::get_web_socket(std::string url) const {
    if (!is_wss(url)) co_return fail("a program channel must use wss://");
    common::ws::Options options;
    options.connect_timeout = periods_.connect_timeout;
    options.write_timeout = periods_.write_timeout;
    co_return co_await common::ws::WebSocket::connect(std::move(url), sockets::kChannelLimits, options);
}

asio::awaitable<void> ChannelManager::handle_channels() const {
    auto ex = co_await asio::this_coro::executor;
    // The copy shares the channel map, so sockets this task connects are visible to senders on the
    // original manager.
    auto own = make_channel_manager_handle(*this);
    common::spawn(ex, "program channel reconcile", reconcile(std::move(own), periods_.reconcile));
}

asio::awaitable<void> ChannelManager::handle_keep_alives() const {
    auto ex = co_await asio::this_coro::executor;
    common::spawn(ex, "program channel keep-alive", keep_channels_alive(channels_, periods_));
}

asio::awaitable<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                                  std::string timestamp) {
    // Held until return, across the awaits in the loop, because a change to the map meanwhile
    // could invalidate the iteration.
    auto map = co_await channels_->lock();
    for (auto& entry : *map) {
        // Declared outside the inner block so that the socket is unlocked before the log position
        // is updated.
        Result<void> sent;
        {
            auto socket = co_await entry.second->lock();
            // The first match ends the scan: a program with two channels gets the line on one of
            // them, and the map's order is unspecified.
            if (socket->program_id != program_id) continue;
            auto payload = parts::cc::program_logs::create_payload(message, timestamp);
            // Every caller passes a time from Docker or the clock.
            if (!payload) co_return channel_fail(Kind::CannotSendMsgErr, std::move(payload).error().message);
            auto op = socket->stream.send_text(common::json::to_text(*payload));
            sent = co_await std::move(op);
            kLog.debug("sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
        }
        if (sent) co_return ChannelResult<>{};
        co_await parts::cc::program_logs::update_log_position(program_id, timestamp);
        co_return channel_fail(Kind::CannotSendMsgErr, std::move(sent).error().message);
    }
    co_await parts::cc::program_logs::update_log_position(program_id, timestamp);
    co_return channel_fail(Kind::NoChannelFound, std::move(program_id));
}

asio::awaitable<bool> ChannelManager::has_channel(std::string name) const {
    auto map = co_await channels_->lock();
    co_return map->contains(name);
}

asio::awaitable<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                         std::vector<std::string> frames) {
    // A snapshot of the names, since the map may change between turns. A channel removed since is
    // skipped below; one added since is not seen.
    std::vector<std::string> names;
    {
        auto map = co_await channels_->lock();
        names.reserve(map->size());
        for (const auto& entry : *map) names.push_back(entry.first);
    }
    // The map is held only to find each socket, never while writing.
    for (const auto& name : names) {
        sockets::SocketHandle handle;
        {
            auto map = co_await channels_->lock();
            const auto it = map->find(name);
            if (it == map->end()) continue;
            // This copy keeps the socket and its connection alive if the map drops the channel
            // during the batch.
            handle = it->second;
        }
        // Locked for the whole batch, pauses included, so no single line or ping gets in between
        // the frames.
        auto socket = co_await handle->lock();
        if (socket->program_id != program_id) continue;
        const std::size_t total = frames.size();
        std::optional<Error> failure;
        // With 250 frames the chunks are 0-99, 100-199 and 200-249. Moving frames out empties the
        // strings but not the vector, so the offsets stay valid. With no frames nothing is written
        // and a matching channel still gives success.
        for (std::size_t at = 0; at < total && !failure; at += kBatchChunk) {
            const std::size_t end = std::min(total, at + kBatchChunk);
            // Each frame a message of its own, the chunk in one turn of the
            // connection's writer.
            std::vector<std::string> chunk(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(at)),
                                           std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(end)));
            auto sent = co_await socket->stream.send_texts(std::move(chunk));
            if (!sent.result) failure = std::move(sent.result).error();
            if (!failure) co_await common::sleep_for(periods_.chunk_pause);
        }
        kLog.debug("Sent {} logs for batching.", total);
        // Chunks written before the failure are not taken back, and no log position is changed
        // here, unlike in send_program_log.
        if (failure) co_return channel_fail(Kind::CannotSendMsgErr, std::move(failure->message));
        co_return ChannelResult<>{};
    }
    co_return channel_fail(Kind::NoChannelFound, std::move(program_id));
}

}  // namespace velmora::channel_manager::manager
