#pragma once
// Following one program's container log and sending its lines over the
// program's channel, in batches.

#include "channel_manager/manager.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "parts/deploy/docker/client.hpp"
#include "parts/deploy/docker/log_decoder.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::cc::program_logs {

// Set to true once to stop a program-logs task and all its log tasks.
using StopSignal = std::shared_ptr<common::Watch<bool>>;
inline StopSignal make_stop_signal() { return std::make_shared<common::Watch<bool>>(false); }

// The pacing of a log task; tests shorten it.
struct StreamPeriods {
    std::chrono::steady_clock::duration idle_flush = std::chrono::seconds(1);  // also: the longest a line waits
    std::chrono::steady_clock::duration backtrack_wait = std::chrono::seconds(6);
    std::chrono::steady_clock::duration batch_pause = std::chrono::milliseconds(500);
    // How often an ended stream's container is inspected again.
    std::chrono::steady_clock::duration resume_check = std::chrono::seconds(2);
    // The least pause before a failed stream is requested again.
    std::chrono::steady_clock::duration error_pause = std::chrono::seconds(1);
    // While a drain waits: a silence this long means the stream has caught up.
    std::chrono::steady_clock::duration drain_quiet = std::chrono::milliseconds(300);
    // The stored position is written at most this often (and when the task ends).
    std::chrono::steady_clock::duration position_write = std::chrono::seconds(1);
};

// A batch is sent once it holds this many lines.
inline constexpr std::size_t kBatchLines = 100;

// One line ready to send: the channel's text frame, what the debug line
// after the send shows, and the line's time.
struct BatchEntry {
    std::string frame;
    std::string message;
    common::UtcInstant instant{};
};

// The channel name of a program's log channel.
std::string program_log_channel_name(std::string_view program_id);

// One log item of the followed stream: standard output and standard error
// lines strictly later than `position` (every line when there is none)
// become an entry; anything else is dropped.
std::optional<BatchEntry> process_logs(std::string_view program_id, deploy::docker::LogOutput item,
                                       std::optional<common::UtcInstant> position);

// Where a log task's batches go; true when the batch was written to the
// program's channel.
using BatchSink = std::function<boost::asio::awaitable<bool>(std::vector<BatchEntry> batch)>;

// Follows the program's container while it exists: from the stored position,
// through stream errors and container restarts, until `stop` turns true
// (between sends, never in the middle of one). After a batch is written, the
// program's position follows its last line (unless refresh_tailing is set):
// on the file at most once per position_write period, and as the task ends.
boost::asio::awaitable<void> tail_logs(std::string program_id, deploy::docker::Client docker, BatchSink sink,
                                       StopSignal stop, StreamPeriods periods = {});

// One log task: tail_logs into the program's channel.
boost::asio::awaitable<void> start_program_logs(std::string program_id,
                                                channel_manager::manager::ChannelManagerHandle channels,
                                                deploy::docker::Client docker, StopSignal stop,
                                                StreamPeriods periods = {});

// Sends a batch on the program's channel, if it has one, then pauses
// `pause`. Failures are logged at debug level; true when written.
boost::asio::awaitable<bool> send_batch_logs(
    std::string program_id, std::vector<BatchEntry> batch, channel_manager::manager::ChannelManagerHandle channels,
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(500));

// Sends one line "<RFC 3339 time> <message>" on the program's channel, if it
// has one (success without sending otherwise).
boost::asio::awaitable<Result<void>> send_log(std::string program_id, std::string line,
                                              channel_manager::manager::ChannelManagerHandle channels);

}  // namespace velmora::parts::cc::program_logs
