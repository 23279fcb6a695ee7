#pragma once
// The CipherState and SymmetricState objects of the Noise framework
// (revision 34), for ChaChaPoly and BLAKE2s.

#include "terminal/noise/crypto.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace edge_terminal::noise {

// The largest message the Noise framework allows, handshake or transport.
inline constexpr std::size_t kMaxMessageLen = 65535;

// A cipher key and its message counter n, which is the nonce. The key lives
// in one cipher context that every message of this direction reuses, and is
// wiped with it. Move-only: a copy would send a second stream of messages
// under the same nonces. A moved-from state has no key.
class CipherState {
public:
    CipherState() = default;
    CipherState(CipherState&& o) noexcept : cipher_(std::move(o.cipher_)), n_(std::exchange(o.n_, 0)) {}
    CipherState& operator=(CipherState&& o) noexcept {
        cipher_ = std::move(o.cipher_);
        n_ = std::exchange(o.n_, 0);
        return *this;
    }

    velmora::Result<void> initialize_key(const SecretKey& key);
    bool has_key() const { return cipher_.has_key(); }
    std::uint64_t nonce() const { return n_; }

    // Without a key both return their input unchanged. With one, n advances
    // only when the operation succeeds: a message that fails to authenticate
    // leaves the state as it was, so the next genuine message still opens.
    velmora::Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
    velmora::Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

private:
    using AeadOp = velmora::Result<Bytes> (ChaChaPoly::*)(std::uint64_t, ByteView, ByteView);
    velmora::Result<Bytes> apply(AeadOp op, ByteView ad, ByteView input);

    ChaChaPoly cipher_;
    std::uint64_t n_ = 0;
};

class SymmetricState {
public:
    // h = the protocol name, zero-padded to 32 bytes, or its hash when longer;
    // ck = h; no cipher key.
    static velmora::Result<SymmetricState> initialize(std::string_view protocol_name);

    velmora::Result<void> mix_key(ByteView input_key_material);
    velmora::Result<void> mix_hash(ByteView data);
    velmora::Result<Bytes> encrypt_and_hash(ByteView plaintext);
    velmora::Result<Bytes> decrypt_and_hash(ByteView ciphertext);
    // The two transport cipher states: (initiator to responder, responder to initiator).
    velmora::Result<std::pair<CipherState, CipherState>> split() const;
    // Wipes the chaining key and the cipher key; the handshake hash stays.
    void clear_secrets();

    bool has_key() const { return cipher_.has_key(); }
    const Block& handshake_hash() const { return h_; }

private:
    SecretKey ck_;
    Block h_{};
    CipherState cipher_;
};

}  // namespace edge_terminal::noise
