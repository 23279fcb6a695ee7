#pragma once
// The program channels: one WebSocket per channel the cloud grants, over which
// the agent sends each program's log lines.
//
// Locks, always in this order: the manager handle, then the channel map, then
// one socket. The refresh flag and a program's log positions are leaf locks,
// held for one read or one change.

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "common/websocket.hpp"
#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::channel_manager::manager {

// The channel type and the name under which log senders find a program's
// channel: "program-log-channel-" followed by the program id.
inline constexpr std::string_view kProgramLogChannelPrefix = "program-log-channel-";

// Where the grants come from. Every failure is logged by the implementation
// and yields no list.
class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    virtual boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>> get_channel_grants() = 0;
};

// The error of every fallible manager operation: a kind and one text.
struct ChannelProviderErr {
    enum class Kind : std::uint8_t {
        WebSocketConnErr,              // "WebSocket connection failed: {}"
        UnknownWebSocketTypeReturned,  // "Unknown type of web socket returned: {}"
        CannotSendMsgErr,              // "Cannot send message: {}"
        NoChannelFound,                // "No channel found for the given parameter: {}"
        NoGrants,                      // "No channel grants: {}"
    };
    Kind kind;
    std::string text;

    // The kind's template with the text in place.
    std::string display() const;
    // The kind's name and the text quoted: NoGrants("No channel grants found.").
    std::string debug() const;

    bool operator==(const ChannelProviderErr&) const = default;
};

template <class T = void>
using ChannelResult = Result<T, ChannelProviderErr>;

// The periods and deadlines of the channels. Tests shorten them.
struct ChannelPeriods {
    std::chrono::steady_clock::duration reconcile = std::chrono::seconds(5);
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(3);
    // After a ping sent while an earlier one is unanswered.
    std::chrono::steady_clock::duration unanswered_wait = std::chrono::seconds(2);
    // After each chunk of a batch.
    std::chrono::steady_clock::duration chunk_pause = std::chrono::milliseconds(10);
    // Over name resolution, TCP, TLS and the upgrade of one channel.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    // For each frame written.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// A batch is written in chunks of at most this many frames.
inline constexpr std::size_t kBatchChunk = 100;

// Keeps one connection per granted channel, and asks for a restart of log
// streaming on `refresh` after each channel it connects. A copy shares the
// provider, the flag and the channel map.
class ChannelManager {
public:
    ChannelManager(std::shared_ptr<ChannelApiProvider> provider, parts::cc_global::RefreshProgramLogs refresh,
                   ChannelPeriods periods = {});

    const std::shared_ptr<ChannelApiProvider>& provider() const { return provider_; }
    const ChannelPeriods& periods() const { return periods_; }

    // The set-up, once, with the manager handle held: connects a channel per
    // grant, then starts the keep-alive and reconcile tasks, also when it
    // fails. A grant that cannot be used is skipped; the first such failure,
    // or NoGrants, is returned after the others were tried.
    boost::asio::awaitable<ChannelResult<>> initialize();

    // Connects the granted channels that are not in the map yet. A grant that
    // cannot be used is logged and skipped: only NoGrants fails the call.
    boost::asio::awaitable<ChannelResult<>> update_managed_channels();

    // Connects the grant's channel, puts it in the map (a socket of the same
    // name is replaced) and asks for a restart of log streaming.
    boost::asio::awaitable<ChannelResult<>> add_managed_channel(api_response::ChannelGrant grant);

    // Opens a channel connection: wss:// only (the URL carries the channel's
    // token), with the connect and write deadlines.
    boost::asio::awaitable<Result<common::ws::WebSocket>> get_web_socket(std::string url) const;

    // Each starts one task that runs for ever and returns at once: the
    // reconcile task (on a manager handle of its own around a copy of this
    // manager, so that it never waits for the process's handle) and the
    // keep-alive task.
    boost::asio::awaitable<void> handle_channels() const;
    boost::asio::awaitable<void> handle_keep_alives() const;

    // Whether a socket is stored under the channel name `name`.
    boost::asio::awaitable<bool> has_channel(std::string name) const;

    // Sends one log line on the program's channel as a log payload. When it
    // cannot be sent, the line's time becomes the program's log position.
    boost::asio::awaitable<ChannelResult<>> send_program_log(std::string program_id, std::string message,
                                                             std::string timestamp);
    // Sends ready-made text frames on the program's channel in order, in
    // chunks of at most kBatchChunk with a pause after each chunk; the first
    // failed write ends the batch.
    boost::asio::awaitable<ChannelResult<>> send_program_batch_logs(std::string program_id,
                                                                    std::vector<std::string> frames);

private:
    std::shared_ptr<ChannelApiProvider> provider_;
    parts::cc_global::RefreshProgramLogs refresh_;
    sockets::SharedChannels channels_;
    ChannelPeriods periods_;
};

// The process's manager behind its mutex; every user holds a clone.
using ChannelManagerHandle = std::shared_ptr<common::AsyncLocked<ChannelManager>>;

inline ChannelManagerHandle make_channel_manager_handle(ChannelManager manager) {
    return std::make_shared<common::AsyncLocked<ChannelManager>>(std::move(manager));
}

// The keep-alive task's loop over the shared channel map.
boost::asio::awaitable<void> keep_channels_alive(sockets::SharedChannels channels, ChannelPeriods periods);

// The keep-alive's table: a header row and one row per channel.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace velmora::channel_manager::manager
