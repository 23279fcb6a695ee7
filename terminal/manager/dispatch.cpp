// One whole application frame of a tunnel: input for a session, the opening
// of a session (admission), resizes, closes and pings.

#include "terminal/manager/connection.hpp"

#include "common/log.hpp"

#include <utility>

namespace edge_terminal::manager {
namespace asio = boost::asio;

namespace {

constexpr velmora::log::Target kLog{kLogTarget};

asio::awaitable<SendResult> nothing_to_send() { co_return SendResult{}; }

}  // namespace

asio::awaitable<SendResult> Connection::dispatch(const frame::TunnelId& id, TunnelState& tunnel,
                                                 frame::AppFrame frame) {
    // Not a coroutine itself: each kind's coroutine is small, and g++ 12
    // misreports one large frame (-Wmismatched-new-delete). What the
    // coroutines borrow (`id`, `tunnel`) outlives the returned awaitable.
    const std::size_t total = session_total();
    auto session = tunnel.sessions.find(frame.session_id);
    // A detached session takes nothing from the tunnel's current peer but a
    // valid Open.
    const bool live = session != tunnel.sessions.end() && session->second.attached;
    switch (frame.kind) {
        case frame::AppFrameKind::Data: {
            if (!live) break;
            session->second.last_activity = Clock::now();
            framing::TerminalFrame input = framing::Data{std::move(frame.payload)};
            return write_input(id, tunnel, session, std::move(input));
        }
        case frame::AppFrameKind::Open:
            return open(id, tunnel, std::move(frame), total);
        case frame::AppFrameKind::Resize: {
            const auto size = parse_resize_payload(frame.payload);
            if (!size || !live) break;
            session->second.last_activity = Clock::now();
            return write_input(id, tunnel, session, *size);
        }
        case frame::AppFrameKind::Close:
            if (live) tunnel.sessions.erase(session);
            break;
        case frame::AppFrameKind::Ping:
            if (live) session->second.last_activity = Clock::now();
            frame.more = false;
            // Gathered from fragments, a ping may be larger than one message
            // can carry back: it is not echoed.
            if (!fits_one_message(frame)) {
                kLog.warn("terminal session {}: dropping ping of {} bytes: too large to echo",
                          shown_session_id(frame.session_id), frame.payload.size());
                break;
            }
            return send(id, tunnel, std::move(frame));
        case frame::AppFrameKind::OpenAck:
            break;
    }
    return nothing_to_send();
}

std::optional<OpenAckStatus> Connection::admit(TunnelState& tunnel, const Bytes& session_id, ByteView token) {
    if (!verifier_->verify(session_id, token)) return OpenAckStatus::TokenRejected;
    if (auto identity = verifier_->identity_of(token)) {
        if (!tunnel.bound_identity) {
            tunnel.bound_identity = std::move(identity);
        } else if (*tunnel.bound_identity != *identity) {
            return OpenAckStatus::IdentityMismatch;
        }
    }
    return std::nullopt;
}

asio::awaitable<SendResult> Connection::open(const frame::TunnelId& id, TunnelState& tunnel, frame::AppFrame frame,
                                             std::size_t total) {
    // Not a coroutine: the decision and the new session are made at once,
    // then only the answer is awaited.
    const OpenRequest request = parse_open_payload(frame.payload);
    Bytes& session_id = frame.session_id;

    if (auto existing = tunnel.sessions.find(session_id); existing != tunnel.sessions.end()) {
        SessionHandle& session = existing->second;
        // Open already: no token is checked. A detached session is handed
        // over only on a valid token.
        if (!session.attached) {
            if (auto refused = admit(tunnel, session_id, request.token))
                return ack(id, tunnel, std::move(session_id), *refused);
            session.attached = true;
            tunnel.admitted = true;
        }
        session.last_activity = Clock::now();
        return ack(id, tunnel, std::move(session_id), OpenAckStatus::Ok);
    }

    std::optional<OpenAckStatus> refused = admit(tunnel, session_id, request.token);
    if (!refused && tunnel.sessions.size() >= config_.max_sessions_per_tunnel)
        refused = OpenAckStatus::TunnelSessionLimit;
    if (!refused && total >= config_.max_sessions_total) refused = OpenAckStatus::TotalSessionLimit;
    if (refused) return ack(id, tunnel, std::move(session_id), *refused);

    tunnel.admitted = true;
    auto started = open_session(ex_, config_, id, session_id, next_instance_++, request.size, inbound_);
    if (!started) {
        // Like a shell that cannot start: opened, and ended at once.
        log_shell_failure(session_id, config_.shell_argv,
                          pty::TerminalServeError{pty::TerminalServeError::Kind::Io, started.error(), {}});
        return ack_and_close(id, tunnel, std::move(session_id));
    }
    tunnel.sessions.emplace(session_id, std::move(*started));
    return ack(id, tunnel, std::move(session_id), OpenAckStatus::Ok);
}

asio::awaitable<SendResult> Connection::ack_and_close(const frame::TunnelId& id, TunnelState& tunnel,
                                                      Bytes session_id) {
    auto acking = ack(id, tunnel, session_id, OpenAckStatus::Ok);
    if (auto acked = co_await std::move(acking); !acked) co_return acked;
    auto closing = send_close(id, tunnel, std::move(session_id));
    co_return co_await std::move(closing);
}

asio::awaitable<SendResult> Connection::write_input(const frame::TunnelId& id, TunnelState& tunnel,
                                                    Sessions::iterator session, framing::TerminalFrame input) {
    if (session->second.write(std::move(input)) != SessionInput::Push::Full) co_return SendResult{};
    // A shell that does not take its input ends alone; the others go on.
    const Bytes session_id = session->first;
    kLog.warn("terminal session {}: the shell does not take its input and the queue is full; closing the session",
              shown_session_id(session_id));
    tunnel.sessions.erase(session);
    auto closing = send_close(id, tunnel, session_id);
    co_return co_await std::move(closing);
}

}  // namespace edge_terminal::manager
