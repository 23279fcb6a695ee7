#pragma once
// The HandshakeState of the Noise framework for the one pattern the terminal
// speaks, NK:
//   <- s
//   ...
//   -> e, es
//   <- e, ee
// The state machine is enforced: each side writes and reads its messages in
// this order only, a failed step ends the handshake for good, and the
// transport keys exist only once both messages have passed. They are handed
// out once: split() ends the handshake and wipes its secrets, so no two
// sessions ever share keys and nonces.

#include "terminal/noise/cipher_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace edge_terminal::noise {

// A parsed "Noise_<pattern>_<dh>_<cipher>_<hash>" name. Only
// Noise_NK_25519_ChaChaPoly_BLAKE2s is built here.
struct Params {
    std::string name;
};
std::optional<Params> parse_params(std::string_view protocol_name);

enum class Role : std::uint8_t { Initiator, Responder };

struct HandshakeConfig {
    Role role = Role::Responder;
    Bytes prologue;
    std::shared_ptr<const X25519Key> local_static;  // the responder's s, shared by its handshakes
    std::optional<Block> remote_static;             // the initiator's rs
    std::optional<SecretKey> local_ephemeral;       // a fixed e (tests); a fresh one otherwise
};

// The two transport directions from this side's point of view (move-only).
struct TransportStates {
    CipherState send;
    CipherState receive;
};

class HandshakeState {
public:
    static velmora::Result<HandshakeState> create(const Params& params, HandshakeConfig config);

    // The next handshake message with `payload` (encrypted: both messages of
    // NK are written after a key is mixed in).
    velmora::Result<Bytes> write_message(ByteView payload);
    // Processes the peer's next message and returns its payload.
    velmora::Result<Bytes> read_message(ByteView message);

    bool is_finished() const { return step_ == 2 && !failed_ && !used_; }
    const Block& handshake_hash() const { return symmetric_.handshake_hash(); }
    // The transport states, once. Whatever its outcome, split ends the
    // handshake: its keys are wiped and every later call fails.
    velmora::Result<TransportStates> split();

private:
    HandshakeState(Role role, SymmetricState s) : role_(role), symmetric_(std::move(s)) {}
    bool my_turn_to_write() const;
    velmora::Result<Bytes> write_step(ByteView payload);
    velmora::Result<Bytes> read_step(ByteView message);
    // Counts a step that passed; a failed one ends the handshake.
    velmora::Result<Bytes> step_done(velmora::Result<Bytes> out);
    velmora::Result<void> usable() const;
    void clear_secrets();

    Role role_;
    SymmetricState symmetric_;
    std::shared_ptr<const X25519Key> s_;
    std::optional<X25519Key> e_;
    std::optional<Block> rs_;
    std::optional<Block> re_;
    int step_ = 0;  // messages done: 0, 1 or 2
    bool failed_ = false;
    bool used_ = false;  // split() has run
};

}  // namespace edge_terminal::noise
