/*
 * Puts a byte-oriented interface with its own error type over HandshakeState. Both create() paths
 * check raw key lengths, fill a HandshakeConfig and pass it to handshake(), which adds the
 * options. The two sides then exchange one message each, and into_transport() splits the state
 * into a NoiseSession that seals and opens frames. Framework errors are converted on the way out,
 * keeping their text.
 */
#include "terminal/noise/session.hpp"

namespace edge_terminal::noise {
namespace {

// Only the message text survives the conversion; the kind becomes Framework.
template <class T>
velmora::Unexpected<NoiseError> wrap(T&& r) {
    return velmora::unexpected(NoiseError::framework(std::forward<T>(r).error().message));
}

// A framework result as a NoiseResult.
template <class T>
NoiseResult<T> lift(velmora::Result<T>&& r) {
    if (!r) return wrap(std::move(r));
    return std::move(*r);
}

// The length is checked first because the SecretKey constructor reads 32 bytes unconditionally.
// `what` names the key in the error: 31 bytes passed as "private key" give "noise: invalid private
// key length" from message().
NoiseResult<SecretKey> key_of(ByteView bytes, std::string_view what) {
    if (bytes.size() != kKeyLen)
        return velmora::unexpected(NoiseError::framework("invalid " + std::string(what) + " length"));
    return SecretKey(bytes);
}

// Shared by both roles: the caller sets the role and static key, and this adds the prologue and,
// if given, the fixed ephemeral key.
NoiseResult<HandshakeState> handshake(HandshakeConfig config, const HandshakeOptions& options) {
    const auto params = parse_params(kProtocolName);
    if (!params) return velmora::unexpected(NoiseError::invalid_params());
    config.prologue = options.prologue;
    if (options.ephemeral_private) {
        auto e = key_of(*options.ephemeral_private, "ephemeral key");
        if (!e) return velmora::unexpected(std::move(e).error());
        config.local_ephemeral = *e;
    }
    auto hs = HandshakeState::create(*params, std::move(config));
    if (!hs) return wrap(std::move(hs));
    return std::move(*hs);
}

// Takes the state by reference so that split() marks the caller's own object as used; a second
// into_transport() then finds it spent.
NoiseResult<NoiseSession> transport(HandshakeState& hs) {
    auto states = lift(hs.split());
    if (!states) return velmora::unexpected(std::move(states).error());
    return NoiseSession(std::move(*states));
}

}  // namespace

std::string NoiseError::message() const {
    if (kind == Kind::InvalidParams) return "invalid noise params";
    return "noise: " + detail;
}

NoiseResult<AgentKeypair> generate_keypair() {
    if (!parse_params(kProtocolName)) return velmora::unexpected(NoiseError::invalid_params());
    auto kp = X25519Key::generate();
    if (!kp) return wrap(std::move(kp));
    auto priv = lift(kp->private_key());
    if (!priv) return velmora::unexpected(std::move(priv).error());
    // p points into priv, which wipes itself on leaving scope, so the bytes are copied into the
    // AgentKeypair before that; its destructor wipes the copy.
    const ByteView p = priv->view();
    const Block& pub = kp->public_key();
    return AgentKeypair(Bytes(p.begin(), p.end()), Bytes(pub.begin(), pub.end()));
}

NoiseResult<Bytes> public_key_of(ByteView private_key) {
    auto key = StaticKey::create(private_key);
    if (!key) return velmora::unexpected(std::move(key).error());
    // A view into the StaticKey held by `key`, hence the copy before returning.
    const ByteView pub = (*key)->public_key();
    return Bytes(pub.begin(), pub.end());
}

NoiseResult<std::shared_ptr<const StaticKey>> StaticKey::create(ByteView private_key) {
    auto raw = key_of(private_key, "private key");
    if (!raw) return velmora::unexpected(std::move(raw).error());
    auto key = lift(X25519Key::from_private(*raw));
    if (!key) return velmora::unexpected(std::move(key).error());
    // make_shared constructs the object from outside the class, so the StaticKey constructor has
    // to be public.
    return std::make_shared<const StaticKey>(std::move(*key));
}

// A moved-from session has no keys; without this check its cipher states
// would pass messages through in the clear, as before a handshake.
NoiseResult<Bytes> NoiseSession::seal(ByteView plaintext) {
    if (!states_.send.has_key()) return velmora::unexpected(NoiseError::framework("no transport keys"));
    // The tag must fit within the message limit too: 65,535 - 16 = 65,519 bytes of plaintext pass,
    // one more is refused.
    if (plaintext.size() > kMaxMessageLen - kTagLen)
        return velmora::unexpected(NoiseError::framework("message too long"));
    return lift(states_.send.encrypt_with_ad({}, plaintext));
}

NoiseResult<Bytes> NoiseSession::open(ByteView message) {
    if (!states_.receive.has_key()) return velmora::unexpected(NoiseError::framework("no transport keys"));
    if (message.size() > kMaxMessageLen) return velmora::unexpected(NoiseError::framework("message too long"));
    return lift(states_.receive.decrypt_with_ad({}, message));
}

NoiseResult<ResponderHandshake> ResponderHandshake::create(std::shared_ptr<const StaticKey> static_key,
                                                           const HandshakeOptions& options) {
    // Has to precede the aliasing pointer below, which dereferences static_key to reach its key
    // object.
    if (!static_key) return velmora::unexpected(NoiseError::framework("responder needs its static key"));
    HandshakeConfig config;
    config.role = Role::Responder;
    // Shares ownership of the StaticKey while pointing at its key object.
    config.local_static = std::shared_ptr<const X25519Key>(static_key, &static_key->key());
    auto hs = handshake(std::move(config), options);
    if (!hs) return velmora::unexpected(std::move(hs).error());
    return ResponderHandshake(std::move(*hs));
}

// The handshake ends up as the sole owner of this StaticKey, so the key object is freed as soon as
// split() or a failed step clears the secrets.
NoiseResult<ResponderHandshake> ResponderHandshake::create(ByteView static_private_key,
                                                           const HandshakeOptions& options) {
    auto key = StaticKey::create(static_private_key);
    if (!key) return velmora::unexpected(std::move(key).error());
    return create(std::move(*key), options);
}

// The payload is dropped, but it has been decrypted by then, so a message with a wrong tag is
// still an error and ends the handshake.
NoiseResult<void> ResponderHandshake::read_initiator_msg(ByteView message) {
    auto payload = state_.read_message(message);
    if (!payload) return wrap(std::move(payload));
    return {};
}

// Needs a successful read_initiator_msg() first, which supplies re for DH(e, re). Called earlier,
// it is refused as out of turn and the handshake can still go on.
NoiseResult<Bytes> ResponderHandshake::write_response_msg() { return lift(state_.write_message({})); }

// The && makes callers write std::move(handshake).into_transport(), marking the handshake as spent
// at the call site; state_ itself is not moved from.
NoiseResult<NoiseSession> ResponderHandshake::into_transport() && { return transport(state_); }

NoiseResult<InitiatorHandshake> InitiatorHandshake::create(ByteView responder_public_key,
                                                           const HandshakeOptions& options) {
    // std::copy below does no bounds check, so a longer key would overrun the 32-byte Block. The
    // key's value is not examined here: a low-order point is refused by dh() in
    // write_initiator_msg().
    if (responder_public_key.size() != kKeyLen) {
        return velmora::unexpected(NoiseError::framework("invalid public key length"));
    }
    HandshakeConfig config;
    config.role = Role::Initiator;
    Block rs{};
    std::copy(responder_public_key.begin(), responder_public_key.end(), rs.begin());
    config.remote_static = rs;
    auto hs = handshake(std::move(config), options);
    if (!hs) return velmora::unexpected(std::move(hs).error());
    return InitiatorHandshake(std::move(*hs));
}

// Must be the initiator's first call. The payload is encrypted after DH(e, rs) is mixed in, so
// reading it takes the responder's static private key; ResponderHandshake discards what it
// decrypts.
NoiseResult<Bytes> InitiatorHandshake::write_initiator_msg(ByteView payload) {
    return lift(state_.write_message(payload));
}

// Success also proves the peer holds the static private key, because the reply's tag depends on
// the DH(e, rs) mixed in by the first message. A reply that fails to authenticate ends the
// handshake, so a retry needs a new InitiatorHandshake.
NoiseResult<Bytes> InitiatorHandshake::read_response_msg(ByteView message) {
    return lift(state_.read_message(message));
}

// split() orders the ciphers by role, so this session's send matches the responder's receive.
NoiseResult<NoiseSession> InitiatorHandshake::into_transport() && { return transport(state_); }

}  // namespace edge_terminal::noise
