#pragma once
// One terminal session as the manager holds it. The session's shell server
// sits at the far end of a local stream; three tasks serve the session:
// - the shell task runs the shell server (a pseudo-terminal, the shell on it);
// - the output task reads the shell's frames and posts them to the manager,
//   tagged with the session's instance, the end of the stream last;
// - the input writer drains the session's input queue into the stream, so
//   that the manager never waits for a shell that does not read its input.
// Dropping the handle closes the input: the writer stops (a pending write is
// abandoned) and shuts the manager's writing side, the shell server sees the
// end of its input, hangs up the terminal and reaps the shell; the output
// task then posts the end of the stream. The shell's own exit ends the
// session the same way from the other side. Processes the shell left in its
// session are killed after the configured grace. A shell server that has
// not ended by then (it is blocked writing to a terminal whose shell reads
// nothing) is stopped: its terminal closes, every process of the shell's
// session is killed.

#include "terminal/bytes.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/framing/framing.hpp"
#include "terminal/manager/manager.hpp"
#include "terminal/pty/server.hpp"

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace edge_terminal::manager {

// A session's input waiting for its shell: at most this many payload bytes
// (a paste of several MiB fits whole) and this many frames.
inline constexpr std::size_t kSessionInputBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kSessionInputFrames = 4096;

// The frames for one session's stream. The manager pushes without waiting;
// the writer pops. Adjacent data is merged into frames of up to 64 KiB, and
// a resize replaces one that is still waiting behind it.
class SessionInput {
public:
    enum class Push : std::uint8_t { Queued, Full, Closed };

    Push push(framing::TerminalFrame frame);
    // The next frame; none once closed.
    boost::asio::awaitable<std::optional<framing::TerminalFrame>> pop();
    // Drops what waits and refuses more.
    void close();

private:
    velmora::common::detail::WaitQueue q_;
    // Guarded by q_.mutex().
    std::deque<framing::TerminalFrame> frames_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

struct SessionHandle {
    using Clock = std::chrono::steady_clock;

    SessionHandle(std::shared_ptr<SessionInput> input, velmora::common::TaskHandle writer_task,
                  velmora::common::TaskHandle shell_task, velmora::common::TaskHandle pump_task,
                  boost::asio::any_io_executor ex, Clock::duration hangup_grace, std::uint64_t instance,
                  Clock::time_point now);
    SessionHandle(SessionHandle&&) noexcept = default;
    SessionHandle& operator=(SessionHandle&&) = delete;
    // Closes the session's input (see above).
    ~SessionHandle();

    SessionInput::Push write(framing::TerminalFrame frame) { return input->push(std::move(frame)); }

    std::shared_ptr<SessionInput> input;
    velmora::common::TaskHandle writer_task;
    velmora::common::TaskHandle shell_task;
    velmora::common::TaskHandle pump_task;
    boost::asio::any_io_executor ex;
    Clock::duration hangup_grace;
    std::uint64_t instance;
    Clock::time_point last_activity;
    // False after a new handshake on the session's tunnel, until an Open
    // with a valid token: input is ignored and output dropped meanwhile.
    bool attached = true;
};

// The session id as log lines show it: UTF-8, ill-formed bytes replaced.
std::string shown_session_id(const Bytes& session_id);

// Logs that the shell of `session_id` failed.
void log_shell_failure(const Bytes& session_id, const std::vector<std::string>& argv,
                       const pty::TerminalServeError& error);

// Starts a session of `tunnel_id` with the configured shell, its terminal
// set to `size`; its output goes to `inbound` as SessionEvents. Fails only
// when the local stream cannot be made (no descriptors left).
velmora::Result<SessionHandle, boost::system::error_code> open_session(
    const boost::asio::any_io_executor& ex, const TerminalConfig& config, const frame::TunnelId& tunnel_id,
    const Bytes& session_id, std::uint64_t instance, framing::Resize size, std::shared_ptr<Inbound> inbound);

}  // namespace edge_terminal::manager
