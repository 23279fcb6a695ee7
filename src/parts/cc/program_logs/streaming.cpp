#include "parts/cc/program_logs/streaming.hpp"

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/utf8.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/cc/program_logs/payload.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using deploy::docker::LogOutput;
using deploy::docker::LogSource;

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};

// The longest a drain that ran out of time spends counting what is left.
constexpr std::chrono::seconds kCountingLimit{5};

// What the follow loop learns from the stream's reader.
struct StreamEvent {
    enum class Kind { Item, End, Error } kind = Kind::Item;
    LogOutput item;
    std::string error;
    // When the reader had it: the loop may look at it later, and times its
    // batches by this.
    std::chrono::steady_clock::time_point at;
};

// The follow loop's one queue: the reader's events, and a wake-up for
// anything the loop must look at (an event, the stop signal). A missed
// wake-up loses nothing: the loop looks at the queue and the stop signal
// before it waits again.
struct Inbox {
    // Lines waiting to be batched; the reader waits for room.
    common::Channel<StreamEvent> events{256};
    common::Watch<int> wake{0};
    // Set when a drain is asked for; at first, one may be waiting already.
    std::atomic<bool> drain_asked{true};
    // Set by the loop while it waits with nothing to send and no timer of its
    // own: the next event must wake it.
    std::atomic<bool> idle{false};
    void notify() { wake.set(0); }
};

// Reads the stream to its end, always with one read pending: a quiet
// container never makes the loop cut a read short. The loop is woken once a
// batch's worth of lines waits, at the end of the stream, and by the first
// event after it went idle; otherwise its own timer brings it back (lines are
// sent a second after the last flush anyway), so a trickle of lines costs no
// wake-up each.
asio::awaitable<void> read_stream(deploy::docker::LogStream stream, std::shared_ptr<Inbox> inbox) {
    std::size_t unannounced = 0;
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
        event.at = Clock::now();
        const bool last = event.kind != StreamEvent::Kind::Item;
        const bool queued = co_await inbox->events.send(std::move(event));
        if (!queued) co_return;
        if (last || ++unannounced >= kBatchLines || inbox->idle.exchange(false)) {
            unannounced = 0;
            inbox->notify();
        }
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
    const std::int64_t since = seconds < std::numeric_limits<std::int64_t>::min() + 60
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : seconds - 60;
    return std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

class Follower {
public:
    Follower(std::string program_id, deploy::docker::Client docker, BatchSink sink, StopSignal stop,
             StreamPeriods periods)
        : id_(std::move(program_id)),
          docker_(std::move(docker)),
          sink_(std::move(sink)),
          stop_(std::move(stop)),
          periods_(periods) {}

    asio::awaitable<void> run() {
        const auto& docker = docker_;
        auto ex = co_await asio::this_coro::executor;
        auto stopper = common::TaskHandle::spawn(ex, "log stop forwarder", forward_stop(stop_, inbox_));
        if (co_await wait_until_running(docker)) {
            while (!stopped()) {
                const auto ended = co_await follow_one_stream(docker);
                if (ended == Ended::Error) co_await pause(periods_.error_pause);
            }
        }
        store_position();
        stopper.abort();
    }

private:
    enum class Ended { Stop, Error, Resume };

    bool stopped() const { return stop_->get(); }

    enum class State { Running, NotRunning, Missing };

    asio::awaitable<State> container_state(const deploy::docker::Client& docker) const {
        auto inspected = co_await docker.inspect_container(id_);
        if (!inspected) co_return inspected.error().status == 404 ? State::Missing : State::NotRunning;
        co_return inspected->state && inspected->state->running ? State::Running : State::NotRunning;
    }

    asio::awaitable<bool> running(const deploy::docker::Client& docker) const {
        co_return co_await container_state(docker) == State::Running;
    }

    // A container that is not running yet (the daemon restarts it after a
    // boot, or it is crash-looping) is inspected again every resume period
    // until it runs; false when it is gone or the task is stopped.
    asio::awaitable<bool> wait_until_running(const deploy::docker::Client& docker) {
        for (;;) {
            const auto state = co_await container_state(docker);
            if (state == State::Running) co_return true;
            if (state == State::Missing || stopped()) co_return false;
            // Nothing of a stopped container is left to send.
            if (take_drain()) finish_drain(0);
            co_await pause(periods_.resume_check);
            if (stopped()) co_return false;
        }
    }

    // Picks up a drain asked for since the last look.
    bool take_drain() {
        if (inbox_->drain_asked.exchange(false)) drain_ = seat_.drain();
        return drain_.has_value();
    }

    void finish_drain(std::size_t unsent) {
        seat_.drained(unsent + drain_unsent_);
        drain_.reset();
        drain_unsent_ = 0;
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
        std::optional<common::UtcInstant> position;
        if (stored) {
            kLog.debug("Backtracking logs for program_id: {} with the position timestamp: {}", id_,
                       *stored / 1'000'000);
            co_await pause(periods_.backtrack_wait);
            if (stopped()) co_return Ended::Stop;
            options.since = since_for(*stored);
            position = common::from_unix_micros(*stored);
        }
        // Within one run, what was sent already is not sent again: the stream
        // starts at the second of the last line sent, and only later lines go.
        if (const auto sent = last_sent(id_); sent && (!position || *position < *sent)) {
            position = *sent;
            options.since =
                std::clamp<std::int64_t>(sent->seconds, options.since, std::numeric_limits<std::int32_t>::max());
        }
        auto stream = co_await docker.logs(id_, options);
        if (!stream) {
            kLog.debug("Error fetching logs: {}", stream.error().display());
            co_return Ended::Error;
        }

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
        std::optional<Clock::time_point> next_check;             // set once the stream has ended
        std::optional<common::UtcInstant> last_read = position;  // the latest line read from the stream
        for (;;) {
            std::uint64_t seen = inbox_->wake.version();
            if (stopped()) co_return Ended::Stop;
            const bool draining = take_drain();
            if (draining && Clock::now() >= drain_->deadline) {
                co_await give_up_drain(batch, position);
                continue;
            }
            if (auto event = inbox_->events.try_receive()) {
                last_turn = event->at;
                switch (event->kind) {
                    case StreamEvent::Kind::Item:
                        if (auto entry = process_logs(id_, std::move(event->item), position)) {
                            last_read = std::max(last_read.value_or(entry->instant), entry->instant);
                            // A line printed after the drain was asked for: all before it are here.
                            const bool drain_reached = draining && drain_->until < entry->instant;
                            batch.push_back(std::move(*entry));
                            if (batch.size() >= kBatchLines || drain_reached ||
                                event->at - last_flush >= periods_.idle_flush) {
                                co_await flush(batch);
                                last_flush = Clock::now();
                            }
                            if (drain_reached && drain_) finish_drain(0);
                        }
                        break;
                    case StreamEvent::Kind::Error:
                        // The unsent lines come again: the position has not passed them.
                        kLog.debug("Error fetching logs: {}", event->error);
                        co_return Ended::Error;
                    case StreamEvent::Kind::End:
                        next_check = Clock::now() + periods_.resume_check;
                        break;
                }
                continue;
            }
            // While a drain waits, a short silence means the stream has caught up.
            const auto quiet = draining ? std::min(periods_.drain_quiet, periods_.idle_flush) : periods_.idle_flush;
            auto deadline = last_turn + quiet;
            if (next_check) deadline = std::min(deadline, *next_check);
            if (draining) deadline = std::min(deadline, drain_->deadline);
            if (Clock::now() >= deadline) {
                if (Clock::now() >= last_turn + quiet) {
                    if (!batch.empty()) {
                        co_await flush(batch);
                        last_flush = Clock::now();
                    }
                    // A silence alone does not end a drain: a busy daemon can
                    // pause its stream while it still holds lines of the drain.
                    if (draining && drain_ && batch.empty()) {
                        if (co_await daemon_holds_lines(docker, last_read, drain_->until, drain_->deadline))
                            last_turn = Clock::now();
                        else finish_drain(0);
                    }
                    if (unstored_ && Clock::now() - last_store_ >= periods_.position_write) store_position();
                    last_turn = Clock::now();
                }
                if (next_check && Clock::now() >= *next_check) {
                    // The container stopped; once it runs again, so does its log.
                    if (co_await running(docker)) co_return Ended::Resume;
                    next_check = Clock::now() + periods_.resume_check;
                }
                continue;
            }
            if (batch.empty() && !draining && !next_check && !unstored_) {
                // Nothing to send and nothing due: no timer, the next event
                // wakes the loop (announced once `idle` is seen set; one that
                // came before is in the queue already).
                inbox_->idle = true;
                if (inbox_->events.size() != 0) {
                    inbox_->idle = false;
                    continue;
                }
                (void)co_await inbox_->wake.changed(seen);
                inbox_->idle = false;
                // Silences are measured from here, as from a turn of the timer.
                last_turn = Clock::now();
                continue;
            }
            auto woken = inbox_->wake.changed(seen);
            (void)co_await common::with_timeout(std::move(woken), deadline - Clock::now());
        }
    }

    // Whether the daemon holds a line of the container later than `after` and
    // stamped up to `until`: asked once, without following, before `deadline`.
    // An answer that cannot be had says no, and the silence stands.
    asio::awaitable<bool> daemon_holds_lines(const deploy::docker::Client& docker,
                                             std::optional<common::UtcInstant> after, common::UtcInstant until,
                                             Clock::time_point deadline) const {
        auto ask = [](const deploy::docker::Client& d, std::string id, std::optional<common::UtcInstant> from,
                      common::UtcInstant to) -> asio::awaitable<bool> {
            deploy::docker::LogsOptions options;
            options.include_stdout = options.include_stderr = options.timestamps = true;
            options.since = from ? from->seconds : 0;
            options.until = to.seconds + 1;
            auto stream = co_await d.logs(id, options);
            if (!stream) co_return false;
            for (;;) {
                auto item = co_await stream->next();
                if (!item || !*item) co_return false;
                if (auto entry = process_logs(id, std::move(**item), from)) co_return entry->instant <= to;
            }
        };
        if (Clock::now() >= deadline) co_return false;
        auto asking = ask(docker, id_, after, until);
        const auto answer = co_await common::with_timeout(std::move(asking), deadline - Clock::now());
        co_return answer.value_or(false);
    }

    // The drain's time is up: what is left of its lines is counted (read
    // from the stream until a later line or a silence), not sent.
    asio::awaitable<void> give_up_drain(std::vector<BatchEntry>& batch, std::optional<common::UtcInstant> position) {
        const auto until = drain_->until;
        std::size_t unsent = 0;
        std::vector<BatchEntry> later;
        for (auto& entry : batch) {
            if (entry.instant <= until) ++unsent;
            else later.push_back(std::move(entry));
        }
        batch = std::move(later);
        const auto give_up = Clock::now() + kCountingLimit;
        bool reached = !batch.empty();
        while (!reached && Clock::now() < give_up && !stopped()) {
            std::uint64_t seen = inbox_->wake.version();
            auto event = inbox_->events.try_receive();
            if (!event) {
                // The reader announces lines in batches: a silence is a queue
                // still empty when the wait ends.
                auto woken = inbox_->wake.changed(seen);
                const bool announced =
                    (co_await common::with_timeout(std::move(woken), periods_.drain_quiet)).has_value();
                if (!announced && inbox_->events.size() == 0) break;
                continue;
            }
            if (event->kind != StreamEvent::Kind::Item) {
                // Put back for the follow loop: the end or the error of the stream.
                inbox_->events.try_send(*event);
                break;
            }
            if (auto entry = process_logs(id_, std::move(event->item), position)) {
                if (entry->instant <= until) {
                    ++unsent;
                } else {
                    batch.push_back(std::move(*entry));
                    reached = true;
                }
            }
        }
        finish_drain(unsent);
    }

    // Sends the batch; once it is written, the stored position follows its
    // last line, unless the channel has left a ping unanswered.
    asio::awaitable<void> flush(std::vector<BatchEntry>& batch) {
        const auto last = batch.back().instant;
        std::size_t drained_lines = 0;
        if (drain_)
            for (const auto& entry : batch) drained_lines += entry.instant <= drain_->until;
        const bool written = co_await sink_(std::move(batch));
        batch.clear();
        if (!written) {
            drain_unsent_ += drained_lines;
            co_return;
        }
        note_sent(id_, last);
        unstored_ = last;
        if (Clock::now() - last_store_ >= periods_.position_write) store_position();
    }

    // Writes the position of the last line sent, if it is not on the file yet.
    // Less often than batches go: a position older than the last line sent
    // only makes a restarted agent send more again, never less.
    void store_position() {
        if (!unstored_) return;
        const auto line = *unstored_;
        unstored_.reset();
        last_store_ = Clock::now();
        auto loaded = LogPositions::load(id_);
        if (loaded && loaded->refresh_tailing) return;
        record_log_position(id_, line);
    }

    std::string id_;
    deploy::docker::Client docker_;
    BatchSink sink_;
    StopSignal stop_;
    StreamPeriods periods_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    FollowerSeat seat_{id_, [inbox = inbox_] {
                           inbox->drain_asked = true;
                           inbox->notify();
                       }};
    std::optional<Drain> drain_;
    std::size_t drain_unsent_ = 0;
    std::optional<common::UtcInstant> unstored_;  // the last line sent, when its position is not stored yet
    Clock::time_point last_store_{};              // lines of the drain whose batch was not written
};

}  // namespace

std::string program_log_channel_name(std::string_view program_id) {
    return std::string(channel_manager::manager::kProgramLogChannelPrefix) + std::string(program_id);
}

std::optional<BatchEntry> process_logs(std::string_view program_id, LogOutput item,
                                       std::optional<common::UtcInstant> position) {
    if (item.source != LogSource::StdOut && item.source != LogSource::StdErr) return std::nullopt;
    // One pass to check, and the bytes kept as they are when they are valid.
    std::string text = common::is_valid_utf8(item.bytes) ? std::move(item.bytes) : common::utf8_lossy(item.bytes);
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string_view timestamp(text.data(), blank);
    const auto instant = common::parse_rfc3339(timestamp);
    if (!instant) {
        kLog.debug("Dropped a log line of program {} without a readable time: {}", program_id, timestamp);
        return std::nullopt;
    }
    if (position && !(*instant > *position)) return std::nullopt;
    std::string frame = payload_frame(std::string_view(text).substr(blank + 1), *instant);
    text.erase(0, blank + 1);
    return BatchEntry{std::move(frame), std::move(text), *instant};
}

asio::awaitable<void> tail_logs(std::string program_id, deploy::docker::Client docker, BatchSink sink, StopSignal stop,
                                StreamPeriods periods) {
    Follower follower(std::move(program_id), std::move(docker), std::move(sink), std::move(stop), periods);
    co_await follower.run();
}

}  // namespace velmora::parts::cc::program_logs
