#pragma once
// The state of one connection of the terminal tunnel and what run_tunnel
// does with each thing it receives. One task owns it; nothing here locks.

#include "terminal/bytes.hpp"
#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/frame/reassembler.hpp"
#include "terminal/manager/cap_verifier.hpp"
#include "terminal/manager/manager.hpp"
#include "terminal/manager/session.hpp"
#include "terminal/manager/wire.hpp"
#include "terminal/noise/session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace edge_terminal::manager {

using Clock = std::chrono::steady_clock;

// Partial fragmented frames of one tunnel: at most this many bytes per frame.
inline constexpr std::size_t kReassemblyCap = 1'048'576;
// Shell output of one session is gathered up to this many bytes per frame.
inline constexpr std::size_t kCoalesceBytes = 16'384;

struct TunnelState {
    TunnelState(std::size_t reassembly_cap, Clock::time_point now)
        : reassembler(reassembly_cap), last_activity(now), created(now) {}

    // Set when a handshake completes; replaced by a later one.
    std::optional<noise::NoiseSession> noise;
    frame::Reassembler reassembler;
    std::map<Bytes, SessionHandle> sessions;
    // The last handshake, or the last frame that was opened and decoded.
    Clock::time_point last_activity;
    // The counter of the last completed handshake's envelope; every envelope
    // sent on the tunnel carries it.
    std::uint32_t counter = 0;
    // Bound by the first admitted token that names an identity.
    std::optional<Bytes> bound_identity;
    Clock::time_point created;
    // Whether a session has been opened on the tunnel with a valid token.
    // Until then the tunnel holds its slot only while no new tunnel needs
    // it, and is reaped after TerminalConfig::anonymous_ttl.
    bool admitted = false;
};

class Connection {
public:
    Connection(Bytes static_private_key, TerminalConfig config, std::shared_ptr<CapVerifier> verifier,
               std::shared_ptr<Inbound> inbound, std::shared_ptr<Outbound> outbound, boost::asio::any_io_executor ex);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Handles the next envelope, session event or reaper tick; none when
    // the inbound queue has ended. A signal that output coalescing took from
    // the queue and did not use comes next, before any wait.
    boost::asio::awaitable<std::optional<SendResult>> turn();

private:
    using Tunnels = std::map<frame::TunnelId, TunnelState>;
    using Sessions = std::map<Bytes, SessionHandle>;

    boost::asio::awaitable<SendResult> on_envelope(Bytes envelope);
    boost::asio::awaitable<SendResult> on_signal(Signal signal);
    boost::asio::awaitable<SendResult> on_handshake(const frame::Envelope& envelope);
    boost::asio::awaitable<SendResult> on_transport(const frame::Envelope& envelope);
    boost::asio::awaitable<SendResult> on_output(SessionEvent event);
    boost::asio::awaitable<SendResult> on_session_end(const SessionEvent& event);
    boost::asio::awaitable<SendResult> reap();

    // dispatch.cpp: one whole application frame of a tunnel.
    boost::asio::awaitable<SendResult> dispatch(const frame::TunnelId& id, TunnelState& tunnel, frame::AppFrame frame);
    boost::asio::awaitable<SendResult> open(const frame::TunnelId& id, TunnelState& tunnel, frame::AppFrame frame,
                                            std::size_t total);
    boost::asio::awaitable<SendResult> write_input(const frame::TunnelId& id, TunnelState& tunnel,
                                                   Sessions::iterator session, framing::TerminalFrame input);
    // Whether `token` admits `session_id` on `tunnel` (binding its identity
    // to the tunnel when it is the first); the refusal's status if not.
    std::optional<OpenAckStatus> admit(TunnelState& tunnel, const Bytes& session_id, ByteView token);
    boost::asio::awaitable<SendResult> send(const frame::TunnelId& id, TunnelState& tunnel, frame::AppFrame frame);
    boost::asio::awaitable<SendResult> send_close(const frame::TunnelId& id, TunnelState& tunnel, Bytes session_id);
    boost::asio::awaitable<SendResult> ack(const frame::TunnelId& id, TunnelState& tunnel, Bytes session_id,
                                           OpenAckStatus status);
    boost::asio::awaitable<SendResult> ack_and_close(const frame::TunnelId& id, TunnelState& tunnel, Bytes session_id);

    std::size_t session_total() const;
    // The oldest tunnel without an admitted session, if any.
    Tunnels::iterator oldest_anonymous();

    Bytes key_;
    std::shared_ptr<const noise::StaticKey> static_key_;
    TerminalConfig config_;
    std::shared_ptr<CapVerifier> verifier_;
    std::shared_ptr<Inbound> inbound_;
    std::shared_ptr<Outbound> outbound_;
    boost::asio::any_io_executor ex_;
    Tunnels tunnels_;
    std::uint64_t next_instance_ = 1;
    std::optional<Signal> leftover_;
};

}  // namespace edge_terminal::manager
