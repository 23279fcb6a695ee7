/*
 * Runs a shell session as three tasks joined by a local stream pair and a bounded queue. Frames
 * pushed by the manager go through SessionInput to write_input, which puts them on the stream that
 * serve_shell's server reads; the server's output returns through pump_output as SessionEvents in
 * the manager's Inbound. open_session queues the terminal size before it starts a task, so a size
 * is the first frame after the start marker. Teardown begins in SessionHandle's destructor and
 * travels along the stream until pump_output posts the final read error.
 */
#include "terminal/manager/session.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <string_view>
#include <utility>
#include <vector>

namespace edge_terminal::manager {
namespace asio = boost::asio;
using framing::LocalStream;
using velmora::common::TaskHandle;

namespace {

constexpr velmora::log::Target kLog{kLogTarget};

// Waiting data is merged up to this size per frame.
constexpr std::size_t kMergedData = 64 * 1024;

// What a frame counts against kSessionInputBytes. A frame other than Data counts a flat 4, so one
// waiting resize can replace another without adjusting bytes_.
std::size_t payload_size(const framing::TerminalFrame& frame) {
    if (const auto* data = std::get_if<framing::Data>(&frame)) return data->bytes.size();
    return 4;
}

// The manager's writing side of a session's stream. However it goes (the
// writer ends, fails, is aborted, or never starts), the shell server sees
// the end of its input.
class WritingSide {
public:
    explicit WritingSide(LocalStream s) : stream(std::move(s)) {}
    WritingSide(WritingSide&&) noexcept = default;
    WritingSide& operator=(WritingSide&&) = delete;
    // Shutting the socket, not just closing this descriptor, is what reaches the server: the
    // output task's descriptor refers to the same socket and would keep it open. A moved-from
    // stream has no socket, so its shutdown merely sets the ignored error.
    ~WritingSide() {
        boost::system::error_code ignored;
        stream.shutdown(LocalStream::shutdown_send, ignored);
    }

    LocalStream stream;
};

asio::awaitable<void> write_input(WritingSide out, std::shared_ptr<SessionInput> input) {
    // Whatever ends the writer, later input has nowhere to go.
    struct CloseInput {
        SessionInput& in;
        // Runs on an abort too. From then on push answers Closed instead of filling a queue that
        // nobody drains.
        ~CloseInput() { in.close(); }
    } const close_input{*input};

    auto [ec, n] = co_await asio::async_write(out.stream, asio::buffer(framing::kStartMarker),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    for (bool ok = !ec; ok;) {
        auto next = input->pop();
        auto frame = co_await std::move(next);
        // Closed queue: returning destroys `out`, which shuts the sending direction alone, so the
        // output task can still read what the shell server has left to send.
        if (!frame) co_return;
        auto writing = framing::write_frame(out.stream, *frame);
        ok = (co_await std::move(writing)).has_value();
    }
    // The shell server has gone: the output task's read ends too, and the
    // session's end reaches the manager.
    boost::system::error_code ignored;
    // Shutdown acts on the socket shared with the output task's descriptor, so a read pending
    // there ends; closing this descriptor alone would not do that.
    out.stream.shutdown(LocalStream::shutdown_both, ignored);
}

// Reads the next frame only after the previous one was posted, so a full inbox holds back the
// reading and, once the stream's buffers fill, the shell server's writing.
asio::awaitable<void> pump_output(LocalStream in, Bytes tunnel_id, Bytes session_id, std::uint64_t instance,
                                  std::shared_ptr<Inbound> inbound) {
    for (bool last = false; !last;) {
        auto reading = framing::read_frame(in);
        auto frame = co_await std::move(reading);
        SessionEvent event;
        event.tunnel_id = tunnel_id;
        event.session_id = session_id;
        event.instance = instance;
        if (frame) {
            event.frame = std::move(*frame);
        } else {
            // The end of the stream and a failed read both come as an error; it is posted like a
            // frame, and then the loop stops.
            event.frame = frame.error();
            last = true;
        }
        Signal signal(std::move(event));
        auto posting = inbound->post(std::move(signal));
        // A refused post means that the inbox is closed, so nobody is left to take the end of the
        // stream either.
        if (!co_await std::move(posting)) co_return;
    }
}

// Takes its arguments by value because the coroutine outlives open_session's references. argv is
// passed on without a move since the failure line still reads it.
asio::awaitable<void> serve_shell(LocalStream stream, std::vector<std::string> argv, std::string cwd,
                                  SessionHandle::Clock::duration grace, Bytes session_id) {
    auto serving = pty::serve_terminal_connection_with(std::move(stream), argv, std::move(cwd), grace);
    auto served = co_await std::move(serving);
    if (!served) log_shell_failure(session_id, argv, served.error());
}

// The shell server of an ended session, if it has not ended after `grace`.
asio::awaitable<void> stop_if_stuck(TaskHandle shell, SessionHandle::Clock::duration grace) {
    bool ended = false;
    try {
        auto joining = shell.join();
        ended = co_await velmora::common::with_timeout(std::move(joining), grace);
    } catch (...) {
        ended = true;  // it failed, and said so
    }
    if (!ended) shell.abort();
}

}  // namespace

// Never waits. The byte limit is checked first and covers merged data too; the frame limit comes
// last, because a merge or a replaced resize adds no frame and so succeeds even with 4096 frames
// waiting.
SessionInput::Push SessionInput::push(framing::TerminalFrame frame) {
    std::lock_guard lk(q_.mutex());
    if (closed_) return Push::Closed;
    const std::size_t size = payload_size(frame);
    // With 4,194,300 bytes waiting, a resize (4) still fits and reaches the limit exactly; one
    // more byte of data is then Full.
    if (bytes_ + size > kSessionInputBytes) return Push::Full;
    if (!frames_.empty()) {
        auto& back = frames_.back();
        auto* waiting = std::get_if<framing::Data>(&back);
        const auto* more = std::get_if<framing::Data>(&frame);
        // With 60,000 bytes at the back, 5,000 more are merged (65,000 is within 65,536), while
        // 6,000 more start a new frame. Merging needs no wake-up: the frame at the back was
        // announced when it was queued.
        if (waiting != nullptr && more != nullptr && waiting->bytes.size() + more->bytes.size() <= kMergedData) {
            waiting->bytes.insert(waiting->bytes.end(), more->bytes.begin(), more->bytes.end());
            bytes_ += size;
            return Push::Queued;
        }
        // Looking at the back alone keeps the order: a resize queued after data stays after it.
        if (std::holds_alternative<framing::Resize>(back) && std::holds_alternative<framing::Resize>(frame)) {
            back = frame;
            return Push::Queued;
        }
    }
    if (frames_.size() >= kSessionInputFrames) return Push::Full;
    frames_.push_back(std::move(frame));
    bytes_ += size;
    q_.wake_one();
    return Push::Queued;
}

// The lock is not held across the wait, so the state is checked again under it, and the loop waits
// once more if there is nothing to take.
asio::awaitable<std::optional<framing::TerminalFrame>> SessionInput::pop() {
    for (;;) {
        auto ready = q_.wait([this] { return closed_ || !frames_.empty(); });
        co_await std::move(ready);
        std::lock_guard lk(q_.mutex());
        if (closed_) co_return std::nullopt;
        if (!frames_.empty()) {
            std::optional<framing::TerminalFrame> frame(std::move(frames_.front()));
            frames_.pop_front();
            // Room is given back as soon as the frame leaves the queue, before it is written, so
            // the frame being written is not counted.
            bytes_ -= payload_size(*frame);
            co_return frame;
        }
    }
}

void SessionInput::close() {
    // Declared before the lock and therefore destroyed after it: the dropped frames, up to 4 MiB
    // of data, are freed with the mutex released.
    std::deque<framing::TerminalFrame> dropped;
    std::lock_guard lk(q_.mutex());
    closed_ = true;
    dropped.swap(frames_);
    bytes_ = 0;
    q_.wake_all();
}

SessionHandle::SessionHandle(std::shared_ptr<SessionInput> in, TaskHandle writer, TaskHandle shell, TaskHandle pump,
                             asio::any_io_executor executor, Clock::duration grace, std::uint64_t inst,
                             Clock::time_point now)
    : input(std::move(in)),
      writer_task(std::move(writer)),
      shell_task(std::move(shell)),
      pump_task(std::move(pump)),
      ex(std::move(executor)),
      hangup_grace(grace),
      instance(inst),
      last_activity(now) {}

// Moving a handle empties its `input`, so a session is torn down once, by the handle that holds it
// last. The output task is not aborted, because it still has to post the end of the stream.
SessionHandle::~SessionHandle() {
    if (!input) return;  // moved from
    input->close();
    writer_task.abort();
    // A destructor cannot wait, so the grace period runs in a task of its own.
    velmora::common::spawn(ex, "terminal session end", stop_if_stuck(shell_task, hangup_grace));
}

void log_shell_failure(const Bytes& session_id, const std::vector<std::string>& argv,
                       const pty::TerminalServeError& error) {
    kLog.error("terminal session {}: shell '{}' failed: {}", shown_session_id(session_id),
               argv.empty() ? std::string_view("<none>") : std::string_view(argv.front()), error.message());
}

std::string shown_session_id(const Bytes& session_id) {
    return velmora::common::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(session_id.data()), session_id.size()));
}

// Everything that can return an error comes before the first spawn, so a failed call leaves no
// task behind; the descriptors made so far close with their streams.
velmora::Result<SessionHandle, boost::system::error_code> open_session(
    const asio::any_io_executor& ex, const TerminalConfig& config, const frame::TunnelId& tunnel_id,
    const Bytes& session_id, std::uint64_t instance, framing::Resize size, std::shared_ptr<Inbound> inbound) {
    // The manager's end is read by the output task and written by the writer,
    // each through a descriptor of its own.
    std::optional<std::pair<LocalStream, LocalStream>> ends;
    try {
        ends.emplace(framing::make_local_stream_pair(ex));
    } catch (const boost::system::system_error& e) {
        return velmora::unexpected(e.code());
    }
    auto& [reader, server_end] = *ends;
    // The duplicate gets close-on-exec in the same call, leaving no moment in which a program
    // started by another thread could inherit it.
    const int dup = ::fcntl(reader.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return velmora::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    LocalStream writer(ex);
    boost::system::error_code ec;
    writer.assign(asio::local::stream_protocol(), dup, ec);
    // A failed assign has not taken the descriptor, so it must be closed here; after a successful
    // one `writer` owns it.
    if (ec) {
        ::close(dup);
        return velmora::unexpected(ec);
    }

    // The fresh queue is open and empty, so the push of the size cannot be refused.
    auto input = std::make_shared<SessionInput>();
    (void)input->push(size);
    const std::string shown = shown_session_id(session_id);
    auto shell = TaskHandle::spawn(
        ex, "terminal session " + shown + " shell",
        serve_shell(std::move(server_end), config.shell_argv, config.working_dir, config.hangup_grace, session_id));
    // Wrapped before the coroutine is made, so the sending side is shut even if the task is
    // dropped before its first step.
    WritingSide writing_side(std::move(writer));
    auto writing =
        TaskHandle::spawn(ex, "terminal session " + shown + " input", write_input(std::move(writing_side), input));
    auto pump = TaskHandle::spawn(ex, "terminal session " + shown + " output",
                                  pump_output(std::move(reader), Bytes(tunnel_id.begin(), tunnel_id.end()), session_id,
                                              instance, std::move(inbound)));
    return SessionHandle(std::move(input), std::move(writing), std::move(shell), std::move(pump), ex,
                         config.hangup_grace, instance, SessionHandle::Clock::now());
}

}  // namespace edge_terminal::manager
