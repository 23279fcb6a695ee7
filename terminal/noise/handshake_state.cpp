/*
 * Runs the two-message NK handshake for either role. create() checks the keys the role needs and
 * hashes the prologue and the responder's static key; write_message() and read_message() then take
 * turns by step_, and split() turns the result into two transport ciphers. Both sides must feed
 * the same bytes into symmetric_ in the same order, since a difference shows up as a wrong payload
 * tag. A step that fails midway wipes the secrets, as symmetric_ may already have changed.
 */
#include "terminal/noise/handshake_state.hpp"

#include <algorithm>

namespace edge_terminal::noise {

using velmora::fail;

namespace {
constexpr std::string_view kSupported = "Noise_NK_25519_ChaChaPoly_BLAKE2s";

// e (32 bytes) and the payload's tag: the shortest message of either turn.
constexpr std::size_t kMinMessageLen = kKeyLen + kTagLen;

// Carries the error of a Result into a Result of another value type; an rvalue argument has its
// error moved out, an lvalue has it copied.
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
    // These two checks let write_step() and read_step() dereference rs_ and s_ without testing
    // them.
    if (config.role == Role::Responder && !config.local_static) return fail("responder needs its static key");
    if (config.role == Role::Initiator && !config.remote_static) return fail("initiator needs the remote static key");
    auto sym = SymmetricState::initialize(params.name);
    if (!sym) return error_of(std::move(sym));
    HandshakeState hs(config.role, std::move(*sym));
    // The hash is a running one, so the prologue must go in before the static key, and it is mixed
    // in even when empty.
    if (auto r = hs.symmetric_.mix_hash(config.prologue); !r) return error_of(r);
    // Pre-message "<- s": both sides hash the responder's static public key.
    Block responder_static{};
    if (config.role == Role::Responder) {
        responder_static = config.local_static->public_key();
        hs.s_ = std::move(config.local_static);
    } else {
        responder_static = *config.remote_static;
        hs.rs_ = config.remote_static;
    }
    if (auto r = hs.symmetric_.mix_hash(responder_static); !r) return error_of(r);
    // With e_ set here, write_step() skips generating a key.
    if (config.local_ephemeral) {
        auto e = X25519Key::from_private(*config.local_ephemeral);
        if (!e) return error_of(std::move(e));
        hs.e_ = std::move(*e);
    }
    return hs;
}

velmora::Result<void> HandshakeState::usable() const {
    if (used_) return fail("handshake already used");
    if (failed_) return fail("handshake already failed");
    return {};
}

// Resetting s_ drops this handshake's share of the static key; other handshakes holding it are
// unaffected. rs_ and re_ are public keys and stay.
void HandshakeState::clear_secrets() {
    symmetric_.clear_secrets();
    s_.reset();
    e_.reset();
}

// Refusals for a wrong turn or length return before reaching this point, so they leave the
// handshake usable; an error from write_step() or read_step() does not.
velmora::Result<Bytes> HandshakeState::step_done(velmora::Result<Bytes> out) {
    if (out) {
        ++step_;
    } else {
        failed_ = true;
        clear_secrets();
    }
    return out;
}

// False for both roles at step 2, which is why the callers test step_ == 2 separately:
// read_message() would otherwise take a finished handshake for its turn.
bool HandshakeState::my_turn_to_write() const {
    return (role_ == Role::Initiator && step_ == 0) || (role_ == Role::Responder && step_ == 1);
}

velmora::Result<Bytes> HandshakeState::write_message(ByteView payload) {
    if (auto r = usable(); !r) return error_of(r);
    if (step_ == 2 || !my_turn_to_write()) return fail("not our turn to write a handshake message");
    // Leaves room for e and the tag: 65,535 - 48 = 65,487 payload bytes at most.
    if (payload.size() > kMaxMessageLen - kMinMessageLen) return fail("message too long");
    return step_done(write_step(payload));
}

velmora::Result<Bytes> HandshakeState::read_message(ByteView message) {
    if (auto r = usable(); !r) return error_of(r);
    if (step_ == 2 || my_turn_to_write()) return fail("not our turn to read a handshake message");
    if (message.size() > kMaxMessageLen) return fail("message too long");
    // read_step() relies on this bound when it copies 32 bytes and takes the rest as ciphertext.
    if (message.size() < kMinMessageLen) return fail("message too short");
    return step_done(read_step(message));
}

// -> e, es (initiator) or <- e, ee (responder), then the payload.
velmora::Result<Bytes> HandshakeState::write_step(ByteView payload) {
    if (!e_) {
        auto kp = X25519Key::generate();
        if (!kp) return error_of(std::move(kp));
        e_ = std::move(*kp);
    }
    const Block& e_public = e_->public_key();
    Bytes out(e_public.begin(), e_public.end());
    if (auto r = symmetric_.mix_hash(e_public); !r) return error_of(r);
    // es for the initiator is DH(e, rs); ee for the responder is DH(e, re).
    auto dh = e_->dh(role_ == Role::Initiator ? *rs_ : *re_);
    if (!dh) return error_of(std::move(dh));
    if (auto r = symmetric_.mix_key(dh->view()); !r) return error_of(r);
    // An empty payload still yields a 16-byte tag, so the shortest message is 32 + 16 = 48 bytes.
    auto ct = symmetric_.encrypt_and_hash(payload);
    if (!ct) return ct;
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
}

// -> e, es (responder reading) or <- e, ee (initiator reading).
velmora::Result<Bytes> HandshakeState::read_step(ByteView message) {
    Block re{};
    std::copy_n(message.begin(), kKeyLen, re.begin());
    // Kept for the responder, whose write_step() needs it for DH(e, re).
    re_ = re;
    if (auto r = symmetric_.mix_hash(re); !r) return error_of(r);
    // es for the responder is DH(s, re); ee for the initiator is DH(e, re).
    auto dh = role_ == Role::Responder ? s_->dh(re) : e_->dh(re);
    if (!dh) return error_of(std::move(dh));
    if (auto r = symmetric_.mix_key(dh->view()); !r) return error_of(r);
    return symmetric_.decrypt_and_hash(message.subspan(kKeyLen));
}

velmora::Result<TransportStates> HandshakeState::split() {
    if (auto r = usable(); !r) return error_of(r);
    // Set before the step check, so calling split() too early also uses the handshake up.
    used_ = true;
    if (step_ != 2) {
        clear_secrets();
        return fail("handshake not finished");
    }
    // Must come before clear_secrets(), since the transport keys derive from the chaining key.
    auto pair = symmetric_.split();
    clear_secrets();
    if (!pair) return error_of(std::move(pair));
    // The first cipher carries initiator to responder traffic, the second the reverse, so the
    // responder swaps them to match its own send and receive.
    if (role_ == Role::Initiator) return TransportStates{std::move(pair->first), std::move(pair->second)};
    return TransportStates{std::move(pair->second), std::move(pair->first)};
}

}  // namespace edge_terminal::noise
