#pragma once
// The terminal session manager: for one connection of the terminal tunnel it
// turns inbound envelopes into Noise tunnels (the agent answers the
// handshakes), tunnels into shell sessions (after a capability token admits
// them), and the shells' output back into outbound envelopes. It reaps idle
// sessions and tunnels. Log target "edge_terminal::manager".
//
// One task per connection runs run_tunnel and owns every tunnel and session
// of it. It waits on one queue (Inbound) that merges the inbound envelopes,
// the sessions' events and the reaper's ticks, so nothing is lost between
// two waits. Sessions are three tasks each (the shell server, the reader of
// its output, the writer of its input; session.hpp); the manager never waits
// on one session.

#include "terminal/bytes.hpp"
#include "terminal/frame/frame_error.hpp"
#include "terminal/framing/framing.hpp"
#include "terminal/manager/cap_verifier.hpp"
#include "terminal/noise/session.hpp"

#include "common/channel.hpp"
#include "common/inbox.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace edge_terminal::manager {

// The log target of every line of the manager.
inline constexpr std::string_view kLogTarget = "edge_terminal::manager";

inline constexpr std::chrono::seconds kDefaultIdleTtl{300};

struct TerminalConfig {
    std::vector<std::string> shell_argv{"/bin/bash", "-l"};
    std::string working_dir = "/root";
    std::chrono::seconds idle_ttl = kDefaultIdleTtl;
    std::size_t max_sessions_total = 8;
    std::size_t max_sessions_per_tunnel = 4;
    std::size_t max_tunnels = 4;
    // A tunnel on which no session has been opened with a valid token yet
    // (anyone can make one: a handshake proves nothing) is reaped after this
    // much idle time, if idle_ttl is not shorter, and gives up its slot to a
    // new tunnel when all are taken.
    std::chrono::seconds anonymous_ttl{30};
    // The reaper's period. Fixed for the agent; tests shorten it.
    std::chrono::steady_clock::duration reap_period = std::chrono::seconds(15);
    // How long an ended session's shell, and the processes it started, may
    // take to end after the terminal's hang-up or the shell's exit; those
    // left are killed then. A shell server blocked on a shell that takes no
    // input (or a shell that ignores the hang-up) is stopped then: the
    // terminal closes and every process of the shell's session is killed.
    // Tests shorten it.
    std::chrono::steady_clock::duration hangup_grace = std::chrono::seconds(5);

    // The defaults, with idle_ttl read from TERMINAL_IDLE_TTL_SECS.
    static TerminalConfig defaults();
};

// The idle time a TERMINAL_IDLE_TTL_SECS value gives; none (the caller warns
// and uses the default) when it is not a positive whole number of seconds.
std::optional<std::chrono::seconds> parse_idle_ttl(std::string_view value);

// What ends run_tunnel: only local faults. (A session's stream failing ends
// that session alone, so Terminal is not returned by run_tunnel.)
struct TunnelError {
    enum class Kind : std::uint8_t { Frame, Noise, Terminal, OutboundClosed };
    Kind kind = Kind::OutboundClosed;
    frame::FrameError frame{};        // Frame
    noise::NoiseError noise{};        // Noise
    framing::TerminalError terminal;  // Terminal

    static TunnelError of(frame::FrameError e) { return {Kind::Frame, e, {}, {}}; }
    static TunnelError of(noise::NoiseError e) { return {Kind::Noise, {}, std::move(e), {}}; }
    static TunnelError outbound_closed() { return {Kind::OutboundClosed, {}, {}, {}}; }

    // The wrapped error's own text, or "outbound channel closed".
    std::string message() const;
};

// Output of a session's shell (or the end of it), as its output task hands
// it to the manager. `instance` tells a session apart from an earlier one
// with the same id.
struct SessionEvent {
    Bytes tunnel_id;  // 16 bytes
    Bytes session_id;
    std::uint64_t instance = 0;
    std::variant<framing::TerminalFrame, framing::TerminalError> frame;
};
struct ReapTick {};
using Signal = std::variant<SessionEvent, ReapTick>;

// What run_tunnel waits on: inbound envelopes on the data side (sent by the
// transport through a Sender; once every Sender is gone and the queue is
// drained, run_tunnel returns), session events and reaper ticks on the
// control side. run_tunnel closes it when it returns, so a transport still
// sending is refused.
using Inbound = velmora::common::Inbox<Signal, Bytes>;
// Envelopes from the transport: at most 256 of them and 8 MiB waiting; the
// sender waits beyond that. At most 256 session events wait; an output task
// waits beyond that.
inline constexpr std::size_t kInboundEnvelopes = 256;
inline constexpr std::size_t kInboundBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kSessionEvents = 256;
std::shared_ptr<Inbound> make_inbound();

// Envelopes for the cloud. The transport reads them; run_tunnel waits for
// room and closes it when it returns.
using Outbound = velmora::common::Channel<Bytes>;
inline constexpr std::size_t kOutboundEnvelopes = 256;

// Runs one connection's tunnels until the inbound side ends (success) or a
// local fault ends it (the error). Every session of the connection ends with
// it: each shell sees its terminal hang up and is reaped.
boost::asio::awaitable<velmora::Result<void, TunnelError>> run_tunnel(Bytes static_private_key, TerminalConfig config,
                                                                      std::shared_ptr<CapVerifier> verifier,
                                                                      std::shared_ptr<Inbound> inbound,
                                                                      std::shared_ptr<Outbound> outbound);

}  // namespace edge_terminal::manager
