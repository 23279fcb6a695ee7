#pragma once
// Noise "Noise_NK_25519_ChaChaPoly_BLAKE2s" as the terminal uses it: the
// agent's static key pair, the responder's handshake (the agent's side), the
// initiator's handshake (the client's side, for tests and tools), and the
// transport session that seals and opens application frames.

#include "terminal/noise/handshake_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace edge_terminal::noise {

inline constexpr std::string_view kProtocolName = "Noise_NK_25519_ChaChaPoly_BLAKE2s";

struct NoiseError {
    enum class Kind : std::uint8_t {
        InvalidParams,  // the protocol name could not be parsed
        Framework,      // a failure of the Noise framework, with its text
    };
    Kind kind;
    std::string detail;

    static NoiseError invalid_params() { return {Kind::InvalidParams, {}}; }
    static NoiseError framework(std::string text) { return {Kind::Framework, std::move(text)}; }
    // "invalid noise params" or "noise: <framework text>"
    std::string message() const;
    bool operator==(const NoiseError&) const = default;
};

template <class T>
using NoiseResult = velmora::Result<T, NoiseError>;

// The agent's static key pair. The private key is wiped when the value goes.
struct AgentKeypair {
    Bytes private_key;
    Bytes public_key;

    AgentKeypair() = default;
    AgentKeypair(Bytes priv, Bytes pub) : private_key(std::move(priv)), public_key(std::move(pub)) {}
    AgentKeypair(const AgentKeypair&) = default;
    AgentKeypair(AgentKeypair&&) = default;
    AgentKeypair& operator=(const AgentKeypair&) = default;
    AgentKeypair& operator=(AgentKeypair&&) = default;
    ~AgentKeypair() { cleanse(private_key); }
};

NoiseResult<AgentKeypair> generate_keypair();

// The X25519 public key of `private_key`; refuses a key that is not 32 bytes.
NoiseResult<Bytes> public_key_of(ByteView private_key);

// The responder's static key as a ready key object with its public key.
// Making it from the raw private key costs a scalar multiplication (the
// public key), so the terminal tunnel task makes it once, when it loads its
// key pair, and shares it with every handshake of its life; a handshake then
// costs three X25519 operations (its ephemeral key, DH(s, re), DH(e, re)).
class StaticKey {
public:
    // Refuses a key that is not 32 bytes, like ResponderHandshake::create.
    static NoiseResult<std::shared_ptr<const StaticKey>> create(ByteView private_key);

    ByteView public_key() const { return key_.public_key(); }
    const X25519Key& key() const { return key_; }

    explicit StaticKey(X25519Key key) : key_(std::move(key)) {}

private:
    X25519Key key_;
};

// Pins what is otherwise fixed or random. The agent leaves both empty; tests
// set them to reproduce published vectors.
struct HandshakeOptions {
    Bytes prologue;
    std::optional<Bytes> ephemeral_private;
};

// One tunnel's transport: messages are opened in the order the peer sealed
// them (the nonce is each direction's message counter; none travels).
// Move-only: a copy would seal under nonces already used. A moved-from
// session refuses to seal or open.
class NoiseSession {
public:
    explicit NoiseSession(TransportStates states) : states_(std::move(states)) {}
    NoiseSession(const NoiseSession&) = delete;
    NoiseSession& operator=(const NoiseSession&) = delete;
    NoiseSession(NoiseSession&&) noexcept = default;
    NoiseSession& operator=(NoiseSession&&) noexcept = default;

    // plaintext + 16 bytes; refuses a plaintext over 65,519 bytes.
    NoiseResult<Bytes> seal(ByteView plaintext);
    // message - 16 bytes. A message that fails to authenticate gives an error
    // and changes nothing: the next genuine message still opens.
    NoiseResult<Bytes> open(ByteView message);

private:
    TransportStates states_;
};

// Single use and move-only: into_transport hands out the session keys once;
// a second call fails ("noise: handshake already used"), and the handshake's
// secrets are wiped by the first.
class ResponderHandshake {
public:
    // The form for a running agent: the static key made once (StaticKey, when
    // the tunnel task hands over its private key) and shared by every
    // handshake of the session manager.
    static NoiseResult<ResponderHandshake> create(std::shared_ptr<const StaticKey> static_key,
                                                  const HandshakeOptions& options = {});
    // Makes the StaticKey from the raw private key for this handshake alone,
    // which costs one X25519 operation more.
    static NoiseResult<ResponderHandshake> create(ByteView static_private_key, const HandshakeOptions& options = {});

    // The initiator's "e, es" message; its payload is discarded.
    NoiseResult<void> read_initiator_msg(ByteView message);
    // The "e, ee" reply with an empty payload (48 bytes).
    NoiseResult<Bytes> write_response_msg();
    // Refused unless both messages have passed; ends the handshake either way.
    NoiseResult<NoiseSession> into_transport() &&;

private:
    explicit ResponderHandshake(HandshakeState s) : state_(std::move(s)) {}
    HandshakeState state_;
};

class InitiatorHandshake {
public:
    static NoiseResult<InitiatorHandshake> create(ByteView responder_public_key, const HandshakeOptions& options = {});

    NoiseResult<Bytes> write_initiator_msg(ByteView payload = {});
    // The responder's reply; returns its payload.
    NoiseResult<Bytes> read_response_msg(ByteView message);
    // Single use, as for the responder.
    NoiseResult<NoiseSession> into_transport() &&;

private:
    explicit InitiatorHandshake(HandshakeState s) : state_(std::move(s)) {}
    HandshakeState state_;
};

}  // namespace edge_terminal::noise
