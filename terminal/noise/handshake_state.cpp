#include "terminal/noise/handshake_state.hpp"

#include <algorithm>

namespace edge_terminal::noise {

using velmora::fail;

namespace {
constexpr std::string_view kSupported = "Noise_NK_25519_ChaChaPoly_BLAKE2s";

// e (32 bytes) and the payload's tag: the shortest message of either turn.
constexpr std::size_t kMinMessageLen = kKeyLen + kTagLen;

template <class T>
velmora::Unexpected<velmora::Error> error_of(T&& r) {
    return velmora::unexpected(std::forward<T>(r).error());
}
}  // namespace

std::optional<Params> parse_params(std::string_view protocol_name) {
    if (protocol_name != kSupported) return std::nullopt;
    return Params{std::string(protocol_name)};
}

velmora::Result<HandshakeState> HandshakeState::create(const Params& params, HandshakeConfig config) {
    if (config.role == Role::Responder && !config.local_static) return fail("responder needs its static key");
    if (config.role == Role::Initiator && !config.remote_static) return fail("initiator needs the remote static key");
    auto sym = SymmetricState::initialize(params.name);
    if (!sym) return error_of(std::move(sym));
    HandshakeState hs(config.role, std::move(*sym));
    if (auto r = hs.symmetric_.mix_hash(config.prologue); !r) return error_of(r);
    // Pre-message "<- s": both sides hash the responder's static public key.
    Block responder_static{};
    if (config.role == Role::Responder) {
        auto pub = x25519_public_of(*config.local_static);
        if (!pub) return error_of(std::move(pub));
        responder_static = *pub;
        hs.s_ = std::move(config.local_static);
    } else {
        responder_static = *config.remote_static;
        hs.rs_ = config.remote_static;
    }
    if (auto r = hs.symmetric_.mix_hash(responder_static); !r) return error_of(r);
    hs.e_ = std::move(config.local_ephemeral);
    return hs;
}

bool HandshakeState::my_turn_to_write() const {
    return (role_ == Role::Initiator && step_ == 0) || (role_ == Role::Responder && step_ == 1);
}

velmora::Result<Bytes> HandshakeState::write_message(ByteView payload) {
    if (failed_) return fail("handshake already failed");
    if (step_ == 2 || !my_turn_to_write()) return fail("not our turn to write a handshake message");
    if (payload.size() > kMaxMessageLen - kMinMessageLen) return fail("message too long");
    auto out = write_step(payload);
    if (!out) failed_ = true;
    else ++step_;
    return out;
}

velmora::Result<Bytes> HandshakeState::read_message(ByteView message) {
    if (failed_) return fail("handshake already failed");
    if (step_ == 2 || my_turn_to_write()) return fail("not our turn to read a handshake message");
    if (message.size() > kMaxMessageLen) return fail("message too long");
    if (message.size() < kMinMessageLen) return fail("message too short");
    auto out = read_step(message);
    if (!out) failed_ = true;
    else ++step_;
    return out;
}

// -> e, es (initiator) or <- e, ee (responder), then the payload.
velmora::Result<Bytes> HandshakeState::write_step(ByteView payload) {
    if (!e_) {
        auto kp = x25519_generate();
        if (!kp) return error_of(std::move(kp));
        e_ = kp->private_key;
    }
    auto pub = x25519_public_of(*e_);
    if (!pub) return error_of(std::move(pub));
    e_public_ = *pub;
    Bytes out(e_public_.begin(), e_public_.end());
    if (auto r = symmetric_.mix_hash(e_public_); !r) return error_of(r);
    // es for the initiator is DH(e, rs); ee for the responder is DH(e, re).
    auto dh = x25519(*e_, role_ == Role::Initiator ? *rs_ : *re_);
    if (!dh) return error_of(std::move(dh));
    if (auto r = symmetric_.mix_key(dh->view()); !r) return error_of(r);
    auto ct = symmetric_.encrypt_and_hash(payload);
    if (!ct) return ct;
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
}

// -> e, es (responder reading) or <- e, ee (initiator reading).
velmora::Result<Bytes> HandshakeState::read_step(ByteView message) {
    Block re{};
    std::copy_n(message.begin(), kKeyLen, re.begin());
    re_ = re;
    if (auto r = symmetric_.mix_hash(re); !r) return error_of(r);
    // es for the responder is DH(s, re); ee for the initiator is DH(e, re).
    auto dh = x25519(role_ == Role::Responder ? *s_ : *e_, re);
    if (!dh) return error_of(std::move(dh));
    if (auto r = symmetric_.mix_key(dh->view()); !r) return error_of(r);
    return symmetric_.decrypt_and_hash(message.subspan(kKeyLen));
}

velmora::Result<TransportStates> HandshakeState::split() const {
    if (failed_) return fail("handshake already failed");
    if (step_ != 2) return fail("handshake not finished");
    auto pair = symmetric_.split();
    if (!pair) return error_of(std::move(pair));
    if (role_ == Role::Initiator) return TransportStates{pair->first, pair->second};
    return TransportStates{pair->second, pair->first};
}

}  // namespace edge_terminal::noise
