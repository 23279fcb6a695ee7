// Envelopes, handshakes, the sessions' output and the reaper of one
// connection. Application frames are dispatched in dispatch.cpp.

#include "terminal/manager/connection.hpp"

#include "terminal/noise/crypto.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <utility>

namespace edge_terminal::manager {
namespace asio = boost::asio;

namespace {

// Acts on everything one connection receives, one item per turn. An envelope closes a tunnel,
// makes a handshake or carries an encrypted frame; a signal brings a shell's output, its end or a
// reaper tick. All of this works on tunnels_, whose entries own their sessions, so erasing a
// tunnel drops its sessions too. A tunnel carries frames only after a completed handshake. Bad
// input from a peer is dropped with an empty success, while an error result makes run_tunnel end
// the whole connection.
constexpr velmora::log::Target kLog{kLogTarget};

// The instance number matters because a session id can be used again: without it, the last output
// of an ended shell could be joined to that of its successor.
bool same_session(const SessionEvent& a, const SessionEvent& b) {
    return a.tunnel_id == b.tunnel_id && a.session_id == b.session_id && a.instance == b.instance;
}

// Session events carry the tunnel id as plain bytes. A wrong length gives none, so that a cut or
// padded id never looks up another tunnel.
std::optional<frame::TunnelId> tunnel_id_of(const Bytes& bytes) {
    frame::TunnelId id{};
    if (bytes.size() != id.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

}  // namespace

Connection::Connection(Bytes static_private_key, TerminalConfig config, std::shared_ptr<CapVerifier> verifier,
                       std::shared_ptr<Inbound> inbound, std::shared_ptr<Outbound> outbound, asio::any_io_executor ex)
    : key_(std::move(static_private_key)),
      config_(std::move(config)),
      verifier_(std::move(verifier)),
      inbound_(std::move(inbound)),
      outbound_(std::move(outbound)),
      ex_(std::move(ex)) {}

Connection::~Connection() {
    // Every session's input closes with its handle: each shell is hung up.
    tunnels_.clear();
    noise::cleanse(key_);
}

asio::awaitable<std::optional<SendResult>> Connection::turn() {
    // Taking the signal also empties leftover_, so it is handled once. It left the queue before
    // anything waiting there now, so it goes first to keep a shell's output ahead of its end.
    std::optional<Signal> signal = std::exchange(leftover_, std::nullopt);
    if (!signal) {
        auto receiving = inbound_->receive();
        auto item = co_await std::move(receiving);
        // Index 2 is the end of the queue, which run_tunnel treats as a normal finish; 1 is an
        // envelope and 0 a signal.
        if (item.index() == 2) co_return std::nullopt;
        if (item.index() == 1) {
            auto handling = on_envelope(std::move(std::get<1>(item)));
            co_return co_await std::move(handling);
        }
        signal = std::move(std::get<0>(item));
    }
    auto handling = on_signal(std::move(*signal));
    co_return co_await std::move(handling);
}

// Counted afresh from the tunnels, so no counter has to follow the several places that erase
// sessions. Detached sessions count too.
std::size_t Connection::session_total() const {
    std::size_t total = 0;
    for (const auto& [id, tunnel] : tunnels_) total += tunnel.sessions.size();
    return total;
}

asio::awaitable<SendResult> Connection::on_envelope(Bytes bytes) {
    auto envelope = frame::decode_envelope(bytes);
    if (!envelope) {
        kLog.warn("terminal: dropping undecodable envelope: {}", envelope.error().message());
        co_return SendResult{};
    }
    switch (envelope->kind) {
        case frame::EnvelopeKind::Close:
            tunnels_.erase(envelope->tunnel_id);
            co_return SendResult{};
        case frame::EnvelopeKind::Handshake: {
            // The handler borrows the envelope by reference, so it must be awaited here, while
            // this coroutine's frame keeps the envelope alive.
            auto handled = on_handshake(*envelope);
            co_return co_await std::move(handled);
        }
        case frame::EnvelopeKind::Transport: {
            auto handled = on_transport(*envelope);
            co_return co_await std::move(handled);
        }
    }
    co_return SendResult{};
}

// Gives end() when there are no tunnels or all are admitted. on_handshake asks twice: first
// whether room can be made, then which tunnel to drop.
Connection::Tunnels::iterator Connection::oldest_anonymous() {
    auto oldest = tunnels_.end();
    for (auto it = tunnels_.begin(); it != tunnels_.end(); ++it) {
        if (!it->second.admitted && (oldest == tunnels_.end() || it->second.created < oldest->second.created))
            oldest = it;
    }
    return oldest;
}

// Everything that a bad message can make fail comes before the first change to tunnels_. With
// max_tunnels 2 and one tunnel not admitted, a third handshake takes that tunnel's slot; once both
// are admitted, it is refused. A handshake on a known id needs no new slot and skips the limit.
asio::awaitable<SendResult> Connection::on_handshake(const frame::Envelope& envelope) {
    auto it = tunnels_.find(envelope.tunnel_id);
    const bool known = it != tunnels_.end();
    // A slot is free, or held by a tunnel on which no one has opened a
    // session with a valid token, which gives it up.
    if (!known && tunnels_.size() >= config_.max_tunnels && oldest_anonymous() == tunnels_.end()) {
        kLog.warn("terminal: refusing new tunnel, {} already connected (max_tunnels)", tunnels_.size());
        co_return SendResult{};
    }
    if (!static_key_) {
        // Made once per connection: every handshake of it reuses the key object.
        auto made = noise::StaticKey::create(key_);
        // Without the key no handshake can succeed, so this ends the connection, whereas a bad
        // message below costs only that attempt.
        if (!made) co_return velmora::unexpected(TunnelError::of(std::move(made).error()));
        static_key_ = std::move(*made);
    }
    auto handshake = noise::ResponderHandshake::create(static_key_);
    if (!handshake) co_return velmora::unexpected(TunnelError::of(std::move(handshake).error()));

    // A failed attempt is dropped alone: a tunnel with this id (which
    // travels in clear) keeps its keys and its sessions.
    if (auto read = handshake->read_initiator_msg(envelope.body); !read) {
        if (known) {
            kLog.warn("terminal: handshake failed, keeping the working tunnel: {}", read.error().message());
        } else {
            kLog.warn("terminal: handshake failed, dropping tunnel: {}", read.error().message());
        }
        co_return SendResult{};
    }
    auto reply = handshake->write_response_msg();
    if (!reply) {
        kLog.warn("terminal: handshake response failed: {}", reply.error().message());
        co_return SendResult{};
    }
    // Entered before the answer goes out, so that a failure leaves nothing
    // changed (it cannot happen once the response was written).
    auto transport = std::move(*handshake).into_transport();
    if (!transport) {
        kLog.warn("terminal: entering transport failed: {}", transport.error().message());
        co_return SendResult{};
    }

    if (!known) {
        // The slot is freed only now, with the handshake complete, so an attempt that fails pushes
        // no one out. Erasing before the insertion keeps the count within max_tunnels.
        if (auto oldest = oldest_anonymous(); tunnels_.size() >= config_.max_tunnels && oldest != tunnels_.end()) {
            tunnels_.erase(oldest);
            kLog.warn("terminal: all {} tunnels taken; dropping the oldest one without an admitted session",
                      config_.max_tunnels);
        }
        it = tunnels_.try_emplace(envelope.tunnel_id, kReassemblyCap, Clock::now()).first;
    }
    // A known tunnel keeps admitted and bound_identity through a new handshake, so a token that
    // names a different identity is still refused.
    TunnelState& tunnel = it->second;
    tunnel.noise.emplace(std::move(*transport));
    tunnel.counter = envelope.counter;
    // Fragments received under the old keys must not be joined with frames that arrive under the
    // new ones.
    tunnel.reassembler.reset();
    tunnel.last_activity = Clock::now();
    // Whoever made this handshake has proved nothing yet: the shells stay,
    // but only an Open with a valid token hands one over.
    if (!tunnel.sessions.empty()) {
        for (auto& [session_id, session] : tunnel.sessions) session.attached = false;
        kLog.warn(
            "terminal: new handshake on a tunnel with {} open sessions; they are detached until opened again "
            "with a valid token",
            tunnel.sessions.size());
    }
    Bytes answer = frame::encode_envelope(frame::EnvelopeKind::Handshake, envelope.tunnel_id, envelope.counter, *reply);
    auto queued = outbound_->send(std::move(answer));
    // With the outbound queue closed no tunnel can be answered, so this failure ends the
    // connection.
    if (!co_await std::move(queued)) co_return velmora::unexpected(TunnelError::outbound_closed());
    co_return SendResult{};
}

asio::awaitable<SendResult> Connection::on_transport(const frame::Envelope& envelope) {
    auto it = tunnels_.find(envelope.tunnel_id);
    if (it == tunnels_.end() || !it->second.noise) co_return SendResult{};
    TunnelState& tunnel = it->second;
    auto plain = tunnel.noise->open(envelope.body);
    if (!plain) {
        kLog.warn("terminal: inbound decrypt failed on tunnel: {}", plain.error().message());
        co_return SendResult{};
    }
    auto app = frame::AppFrame::decode(*plain);
    if (!app) {
        kLog.warn("terminal: inbound app frame decode failed: {}", app.error().message());
        co_return SendResult{};
    }
    // Reached only by frames that decrypt and decode, so other envelopes do not hold off the
    // reaper. A session's own idle time is renewed separately, in dispatch, once a frame is whole.
    tunnel.last_activity = Clock::now();
    auto whole = tunnel.reassembler.push(std::move(*app));
    if (!whole) {
        kLog.warn("terminal: reassembly failed: {}", whole.error().message());
        // What was gathered so far is discarded, so the next frame does not continue a broken one.
        tunnel.reassembler.reset();
        co_return SendResult{};
    }
    // The push succeeded but more fragments are due, so there is nothing to dispatch yet.
    if (!*whole) co_return SendResult{};
    auto dispatched = dispatch(envelope.tunnel_id, tunnel, std::move(**whole));
    co_return co_await std::move(dispatched);
}

asio::awaitable<SendResult> Connection::on_signal(Signal signal) {
    if (std::holds_alternative<ReapTick>(signal)) {
        auto reaping = reap();
        co_return co_await std::move(reaping);
    }
    auto& event = std::get<SessionEvent>(signal);
    // An error in place of a frame marks the end of the session, whatever the error is.
    if (std::holds_alternative<framing::TerminalError>(event.frame)) {
        auto ending = on_session_end(event);
        co_return co_await std::move(ending);
    }
    // Only shell data goes to the client; any other frame from a session is dropped.
    if (!std::holds_alternative<framing::Data>(std::get<framing::TerminalFrame>(event.frame))) co_return SendResult{};
    auto sending = on_output(std::move(event));
    co_return co_await std::move(sending);
}

asio::awaitable<SendResult> Connection::on_output(SessionEvent event) {
    // The size is checked before each event is taken, so a frame can pass kCoalesceBytes by part
    // of one event: chunks of 10,000 and 10,000 bytes make 20,000, and then gathering stops.
    Bytes gathered = std::move(std::get<framing::Data>(std::get<framing::TerminalFrame>(event.frame)).bytes);
    // Only what is queued already joins: output never waits for more.
    while (gathered.size() < kCoalesceBytes) {
        auto next = inbound_->try_receive_control();
        if (!next) break;
        const auto* more = std::get_if<SessionEvent>(&*next);
        const auto* frame = more != nullptr ? std::get_if<framing::TerminalFrame>(&more->frame) : nullptr;
        const auto* data = frame != nullptr ? std::get_if<framing::Data>(frame) : nullptr;
        if (data == nullptr || !same_session(*more, event)) {
            // This signal has already left the queue and belongs to something else, perhaps
            // another shell's output or an end. It is kept for the next turn; dropping it would
            // lose it.
            leftover_ = std::move(next);
            break;
        }
        gathered.insert(gathered.end(), data->bytes.begin(), data->bytes.end());
    }

    const auto id = tunnel_id_of(event.tunnel_id);
    auto it = id ? tunnels_.find(*id) : tunnels_.end();
    if (it == tunnels_.end() || !it->second.noise) co_return SendResult{};
    TunnelState& tunnel = it->second;
    // The output of a detached session is not for whoever holds the tunnel
    // now, and a session's id may have passed to a newer session.
    if (auto s = tunnel.sessions.find(event.session_id);
        s != tunnel.sessions.end() && (s->second.instance != event.instance || !s->second.attached))
        co_return SendResult{};
    frame::AppFrame out;
    out.kind = frame::AppFrameKind::Data;
    // Moved only here, since the comparisons and the lookup above still needed the id.
    out.session_id = std::move(event.session_id);
    out.payload = std::move(gathered);
    auto sending = send(*id, tunnel, std::move(out));
    co_return co_await std::move(sending);
}

asio::awaitable<SendResult> Connection::on_session_end(const SessionEvent& event) {
    const auto id = tunnel_id_of(event.tunnel_id);
    auto it = id ? tunnels_.find(*id) : tunnels_.end();
    if (it == tunnels_.end()) co_return SendResult{};
    TunnelState& tunnel = it->second;
    // Only the session that ended goes, not a newer one with its id.
    auto s = tunnel.sessions.find(event.session_id);
    if (s == tunnel.sessions.end() || s->second.instance != event.instance) co_return SendResult{};
    // Read before the erase destroys the handle. A detached session ends without a Close, because
    // the tunnel's present peer has not been given it.
    const bool attached = s->second.attached;
    tunnel.sessions.erase(s);
    if (!attached || !tunnel.noise) co_return SendResult{};
    auto closing = send_close(*id, tunnel, event.session_id);
    co_return co_await std::move(closing);
}

// Removes idle sessions first, then the tunnel if none are left. The map iterators stay valid
// across the awaits because only this task changes the maps, and it handles one item at a time.
asio::awaitable<SendResult> Connection::reap() {
    const auto now = Clock::now();
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        TunnelState& tunnel = it->second;
        for (auto s = tunnel.sessions.begin(); s != tunnel.sessions.end();) {
            // A session idle for exactly idle_ttl stays; it must be over the limit to go.
            if (now - s->second.last_activity <= config_.idle_ttl) {
                ++s;
                continue;
            }
            // Copied because the erase below destroys the key, which the log line and the Close
            // still need.
            const Bytes session_id = s->first;
            const bool attached = s->second.attached;
            s = tunnel.sessions.erase(s);
            kLog.info("terminal session {}: reaped after {}s idle (client gone)", shown_session_id(session_id),
                      config_.idle_ttl.count());
            if (!attached || !tunnel.noise) continue;
            auto closing = send_close(it->first, tunnel, session_id);
            // A failed send ends the connection, so the rest of the sweep is left to the
            // destructor.
            if (auto sent = co_await std::move(closing); !sent) co_return sent;
        }
        // The shorter limit applies until a session is admitted: idle_ttl 600 s with anonymous_ttl
        // 30 s gives 30, and 60 with 300 gives 60.
        const auto ttl = tunnel.admitted ? config_.idle_ttl : std::min(config_.idle_ttl, config_.anonymous_ttl);
        if (tunnel.sessions.empty() && now - tunnel.last_activity > ttl) {
            it = tunnels_.erase(it);
            kLog.info("terminal: reaped idle tunnel with no sessions");
        } else {
            ++it;
        }
    }
    co_return SendResult{};
}

// Needs tunnel.noise to be set. The output, end and reap paths check it themselves, and
// on_transport checks it before dispatch. The frame is held by value so that it lives until the
// send is done.
asio::awaitable<SendResult> Connection::send(const frame::TunnelId& id, TunnelState& tunnel, frame::AppFrame frame) {
    auto sending = seal_and_send(*tunnel.noise, id, frame, tunnel.counter, *outbound_);
    co_return co_await std::move(sending);
}

// Only tells the peer. Callers take the session out of the tunnel first, or never entered it when
// its shell failed to start.
asio::awaitable<SendResult> Connection::send_close(const frame::TunnelId& id, TunnelState& tunnel, Bytes session_id) {
    frame::AppFrame close;
    close.kind = frame::AppFrameKind::Close;
    close.session_id = std::move(session_id);
    auto sending = send(id, tunnel, std::move(close));
    co_return co_await std::move(sending);
}

// Carries refusals as well as success. The id is taken by value because open is no coroutine: its
// frame argument is gone before this one finishes. Needs tunnel.noise set, as send does.
asio::awaitable<SendResult> Connection::ack(const frame::TunnelId& id, TunnelState& tunnel, Bytes session_id,
                                            OpenAckStatus status) {
    auto sending = send_open_ack(*tunnel.noise, id, session_id, status, tunnel.counter, *outbound_);
    co_return co_await std::move(sending);
}

}  // namespace edge_terminal::manager
