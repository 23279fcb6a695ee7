// The log senders over the program channels.
#include "common/async.hpp"
#include "common/log.hpp"
#include "parts/cc/program_logs/streaming.hpp"

#include <optional>

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using channel_manager::manager::ChannelManagerHandle;
using channel_manager::manager::ChannelProviderErr;

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};

}  // namespace

// Returns true only when the manager reports the batch as sent; a missing channel and a failed
// send both give false.
asio::awaitable<bool> send_batch_logs(std::string program_id, std::vector<BatchEntry> batch,
                                      ChannelManagerHandle channels, std::chrono::steady_clock::duration pause) {
    std::vector<std::string> frames;
    frames.reserve(batch.size());
    // Only the frame is moved out of each entry, because the debug lines after the send still need
    // its message.
    for (auto& entry : batch) frames.push_back(std::move(entry.frame));
    std::optional<channel_manager::manager::ChannelResult<>> sent;
    {
        // One lock covers both the channel check and the send, so no other holder of this lock can
        // change the channels in between.
        auto manager = co_await channels->lock();
        // Without a channel the batch is dropped: nothing sent, nothing logged.
        std::string name = program_log_channel_name(program_id);
        const bool present = co_await manager->has_channel(std::move(name));
        if (!present) co_return false;
        sent = co_await manager->send_program_batch_logs(program_id, std::move(frames));
    }  // released before the pause
    if (*sent) {
        for (const auto& entry : batch)
            kLog.debug("Sent Docker log to cloud for program_id {}: {}", program_id, entry.message);
    } else {
        kLog.debug("Failed to send batch logs for program_id: {}, Error: {}", program_id, sent->error().debug());
    }
    // A failed send is followed by the pause as well; only the return for a missing channel skips
    // it.
    co_await common::sleep_for(pause);
    co_return bool(*sent);
}

// Splits the line at its first blank, so "T1 GET /a b" is sent as timestamp "T1" and message "GET
// /a b". A missing channel or a line without a blank counts as success with nothing sent.
asio::awaitable<Result<void>> send_log(std::string program_id, std::string line, ChannelManagerHandle channels) {
    {
        auto manager = co_await channels->lock();
        std::string name = program_log_channel_name(program_id);
        const bool present = co_await manager->has_channel(std::move(name));
        if (!present) co_return Result<void>{};
        const auto blank = line.find(' ');
        if (blank == std::string::npos) co_return Result<void>{};
        std::string message = line.substr(blank + 1);
        std::string timestamp = line.substr(0, blank);
        auto sent = co_await manager->send_program_log(program_id, message, std::move(timestamp));
        if (!sent) {
            kLog.debug("Failed to send log: {} to channel: {}, Error: {}", line, program_id, sent.error().debug());
            co_return fail(sent.error().display());
        }
        kLog.debug("Sent Docker log to cloud for program_id {}: {}", program_id, message);
    }
    // Reached only after a successful send and with the manager's lock released, so other senders
    // need not wait out this delay.
    co_await common::sleep_for(std::chrono::milliseconds(500));
    co_return Result<void>{};
}

asio::awaitable<void> start_program_logs(std::string program_id,
                                         channel_manager::manager::ChannelManagerHandle channels,
                                         deploy::docker::Client docker, StopSignal stop, StreamPeriods periods) {
    // The sink keeps its own copies of the id and the handle, and send_batch_logs takes its
    // arguments by value, so a running send does not refer back to the sink.
    BatchSink sink = [program_id, channels, pause = periods.batch_pause](std::vector<BatchEntry> batch) {
        return send_batch_logs(program_id, std::move(batch), channels, pause);
    };
    co_await tail_logs(program_id, std::move(docker), std::move(sink), stop, periods);
    // stop was passed on as a copy and not moved because it is read again here, to tell a
    // requested stop from any other return of tail_logs.
    if (stop->get()) kLog.debug("Cancellation signal received for program logs.");
}

}  // namespace velmora::parts::cc::program_logs
