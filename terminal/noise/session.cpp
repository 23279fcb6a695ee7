#include "terminal/noise/session.hpp"

namespace edge_terminal::noise {
namespace {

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

NoiseResult<SecretKey> key_of(ByteView bytes, std::string_view what) {
    if (bytes.size() != kKeyLen) return velmora::unexpected(NoiseError::framework("invalid " + std::string(what) + " length"));
    return SecretKey(bytes);
}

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

NoiseResult<NoiseSession> transport(const HandshakeState& hs) {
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
    auto kp = x25519_generate();
    if (!kp) return wrap(std::move(kp));
    const ByteView priv = kp->private_key.view();
    return AgentKeypair(Bytes(priv.begin(), priv.end()), Bytes(kp->public_key.begin(), kp->public_key.end()));
}

NoiseResult<Bytes> public_key_of(ByteView private_key) {
    auto key = key_of(private_key, "private key");
    if (!key) return velmora::unexpected(std::move(key).error());
    auto pub = lift(x25519_public_of(*key));
    if (!pub) return velmora::unexpected(std::move(pub).error());
    return Bytes(pub->begin(), pub->end());
}

NoiseResult<Bytes> NoiseSession::seal(ByteView plaintext) {
    if (plaintext.size() > kMaxMessageLen - kTagLen) return velmora::unexpected(NoiseError::framework("message too long"));
    return lift(states_.send.encrypt_with_ad({}, plaintext));
}

NoiseResult<Bytes> NoiseSession::open(ByteView message) {
    if (message.size() > kMaxMessageLen) return velmora::unexpected(NoiseError::framework("message too long"));
    return lift(states_.receive.decrypt_with_ad({}, message));
}

NoiseResult<ResponderHandshake> ResponderHandshake::create(ByteView static_private_key,
                                                           const HandshakeOptions& options) {
    auto s = key_of(static_private_key, "private key");
    if (!s) return velmora::unexpected(std::move(s).error());
    HandshakeConfig config;
    config.role = Role::Responder;
    config.local_static = *s;
    auto hs = handshake(std::move(config), options);
    if (!hs) return velmora::unexpected(std::move(hs).error());
    return ResponderHandshake(std::move(*hs));
}

NoiseResult<void> ResponderHandshake::read_initiator_msg(ByteView message) {
    auto payload = state_.read_message(message);
    if (!payload) return wrap(std::move(payload));
    return {};
}

NoiseResult<Bytes> ResponderHandshake::write_response_msg() { return lift(state_.write_message({})); }

NoiseResult<NoiseSession> ResponderHandshake::into_transport() && { return transport(state_); }

NoiseResult<InitiatorHandshake> InitiatorHandshake::create(ByteView responder_public_key,
                                                           const HandshakeOptions& options) {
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

NoiseResult<Bytes> InitiatorHandshake::write_initiator_msg(ByteView payload) {
    return lift(state_.write_message(payload));
}

NoiseResult<Bytes> InitiatorHandshake::read_response_msg(ByteView message) {
    return lift(state_.read_message(message));
}

NoiseResult<NoiseSession> InitiatorHandshake::into_transport() && { return transport(state_); }

}  // namespace edge_terminal::noise
