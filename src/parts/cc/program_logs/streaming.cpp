#include "parts/cc/program_logs/streaming.hpp"

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/utf8.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/payload.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using deploy::docker::LogOutput;
using deploy::docker::LogSource;

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};

// What the follow loop learns from the stream's reader.
struct StreamEvent {
    enum class Kind { Item, End, Error } kind = Kind::Item;
    LogOutput item;
    std::string error;
};

// The follow loop's one queue: the reader's events, and a wake-up for
// anything the loop must look at (an event, the stop signal). A missed
// wake-up loses nothing: the loop looks at the queue and the stop signal
// before it waits again.
struct Inbox {
    // Lines waiting to be batched; the reader waits for room.
    common::Channel<StreamEvent> events{256};
    common::Watch<int> wake{0};
    void notify() { wake.set(0); }
};

// Reads the stream to its end, always with one read pending: a quiet
// container never makes the loop cut a read short.
asio::awaitable<void> read_stream(deploy::docker::LogStream stream, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto next = co_await stream.next();
        StreamEvent event;
        if (!next) {
            event.kind = StreamEvent::Kind::Error;
            event.error = next.error().display();
        } else if (!*next) {
            event.kind = StreamEvent::Kind::End;
        } else {
            event.item = std::move(**next);
        }
        const bool last = event.kind != StreamEvent::Kind::Item;
        const bool queued = co_await inbox->events.send(std::move(event));
        if (!queued) co_return;
        inbox->notify();
        if (last) co_return;
    }
}

asio::awaitable<void> forward_stop(StopSignal stop, std::shared_ptr<Inbox> inbox) {
    co_await stop->wait_for([](bool v) { return v; });
    inbox->notify();
}

// The "since" of a stream that resumes from `micros`: a minute before it, in
// whole seconds, within 32 bits.
std::int64_t since_for(std::int64_t micros) {
    const std::int64_t seconds = micros / 1'000'000;
    const std::int64_t since = seconds < std::numeric_limits<std::int64_t>::min() + 60 ? std::numeric_limits<std::int64_t>::min()
                                                                                      : seconds - 60;
    return std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

class Follower {
public:
    Follower(std::string program_id, BatchSink sink, StopSignal stop, StreamPeriods periods)
        : id_(std::move(program_id)), sink_(std::move(sink)), stop_(std::move(stop)), periods_(periods) {}

    asio::awaitable<void> run() {
        const auto docker = deploy::docker::Client::connect_with_local_defaults();
        if (!co_await running(docker)) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto stopper = common::TaskHandle::spawn(ex, "log stop forwarder", forward_stop(stop_, inbox_));
        while (!stopped()) {
            const auto ended = co_await follow_one_stream(docker);
            if (ended == Ended::Error) co_await pause(periods_.error_pause);
        }
        stopper.abort();
    }

private:
    enum class Ended { Stop, Error, Resume };

    bool stopped() const { return stop_->get(); }

    asio::awaitable<bool> running(const deploy::docker::Client& docker) const {
        auto inspected = co_await docker.inspect_container(id_);
        co_return inspected && inspected->state && inspected->state->running;
    }

    // Waits until `until` or the stop signal, whichever is first.
    asio::awaitable<void> pause(Clock::duration d) {
        const auto until = Clock::now() + d;
        while (!stopped() && Clock::now() < until) {
            std::uint64_t seen = inbox_->wake.version();
            if (stopped()) break;
            auto woken = inbox_->wake.changed(seen);
            (void)co_await common::with_timeout(std::move(woken), until - Clock::now());
        }
    }

    asio::awaitable<Ended> follow_one_stream(const deploy::docker::Client& docker) {
        auto loaded = LogPositions::load(id_);
        const auto stored = loaded ? loaded->get_position_micros(id_) : std::nullopt;
        deploy::docker::LogsOptions options;
        options.follow = options.include_stdout = options.include_stderr = options.timestamps = true;
        options.tail = "all";
        if (stored) {
            kLog.debug("Backtracking logs for program_id: {} with the position timestamp: {}", id_,
                       *stored / 1'000'000);
            co_await pause(periods_.backtrack_wait);
            if (stopped()) co_return Ended::Stop;
            options.since = since_for(*stored);
        }
        auto stream = co_await docker.logs(id_, options);
        if (!stream) {
            kLog.debug("Error fetching logs: {}", stream.error().display());
            co_return Ended::Error;
        }
        const std::optional<common::UtcInstant> position =
            stored ? std::optional(common::from_unix_micros(*stored)) : std::nullopt;

        auto ex = co_await asio::this_coro::executor;
        auto reader = common::TaskHandle::spawn(ex, "log stream reader", read_stream(std::move(*stream), inbox_));
        auto ended = co_await batch_events(docker, position);
        reader.abort();
        co_await reader.join();
        while (inbox_->events.try_receive()) {
        }
        co_return ended;
    }

    // The loop over one stream's events.
    asio::awaitable<Ended> batch_events(const deploy::docker::Client& docker,
                                        std::optional<common::UtcInstant> position) {
        std::vector<BatchEntry> batch;
        auto last_flush = Clock::now();
        auto last_turn = Clock::now();
        std::optional<Clock::time_point> next_check;  // set once the stream has ended
        for (;;) {
            std::uint64_t seen = inbox_->wake.version();
            if (stopped()) co_return Ended::Stop;
            if (auto event = inbox_->events.try_receive()) {
                last_turn = Clock::now();
                switch (event->kind) {
                    case StreamEvent::Kind::Item:
                        if (auto entry = process_logs(id_, event->item, position)) {
                            batch.push_back(std::move(*entry));
                            if (batch.size() >= kBatchLines || Clock::now() - last_flush >= periods_.idle_flush) {
                                co_await flush(batch);
                                last_flush = Clock::now();
                            }
                        }
                        break;
                    case StreamEvent::Kind::Error:
                        // The unsent lines come again: the position has not passed them.
                        kLog.debug("Error fetching logs: {}", event->error);
                        co_return Ended::Error;
                    case StreamEvent::Kind::End: next_check = Clock::now() + periods_.resume_check; break;
                }
                continue;
            }
            auto deadline = last_turn + periods_.idle_flush;
            if (next_check) deadline = std::min(deadline, *next_check);
            if (Clock::now() >= deadline) {
                if (Clock::now() >= last_turn + periods_.idle_flush) {
                    if (!batch.empty()) {
                        co_await flush(batch);
                        last_flush = Clock::now();
                    }
                    last_turn = Clock::now();
                }
                if (next_check && Clock::now() >= *next_check) {
                    // The container stopped; once it runs again, so does its log.
                    if (co_await running(docker)) co_return Ended::Resume;
                    next_check = Clock::now() + periods_.resume_check;
                }
                continue;
            }
            auto woken = inbox_->wake.changed(seen);
            (void)co_await common::with_timeout(std::move(woken), deadline - Clock::now());
        }
    }

    // Sends the batch; once it is written, the stored position follows its
    // last line, unless the channel has left a ping unanswered.
    asio::awaitable<void> flush(std::vector<BatchEntry>& batch) {
        std::string last = batch.back().timestamp;
        const bool written = co_await sink_(std::move(batch));
        batch.clear();
        if (!written) co_return;
        auto loaded = LogPositions::load(id_);
        if (loaded && loaded->refresh_tailing) co_return;
        co_await update_log_position(id_, std::move(last));
    }

    std::string id_;
    BatchSink sink_;
    StopSignal stop_;
    StreamPeriods periods_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace

std::string program_log_channel_name(std::string_view program_id) {
    return std::string(channel_manager::manager::kProgramLogChannelPrefix) + std::string(program_id);
}

std::optional<BatchEntry> process_logs(std::string_view program_id, const LogOutput& item,
                                       std::optional<common::UtcInstant> position) {
    if (item.source != LogSource::StdOut && item.source != LogSource::StdErr) return std::nullopt;
    std::string text = common::utf8_lossy(item.bytes);
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    std::string timestamp = text.substr(0, blank);
    const auto instant = common::parse_rfc3339(timestamp);
    if (!instant) {
        kLog.debug("Dropped a log line of program {} without a readable time: {}", program_id, timestamp);
        return std::nullopt;
    }
    if (position && !(*instant > *position)) return std::nullopt;
    std::string message = text.substr(blank + 1);
    auto payload = create_payload(message, timestamp);
    if (!payload) return std::nullopt;  // not reached: the time was read above
    return BatchEntry{common::json::to_text(*payload), std::move(message), std::move(timestamp)};
}

asio::awaitable<void> tail_logs(std::string program_id, BatchSink sink, StopSignal stop, StreamPeriods periods) {
    Follower follower(std::move(program_id), std::move(sink), std::move(stop), periods);
    co_await follower.run();
}

}  // namespace velmora::parts::cc::program_logs
