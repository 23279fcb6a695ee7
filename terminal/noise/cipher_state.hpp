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

// A cipher key and its message counter n, which is the nonce.
class CipherState {
public:
    void initialize_key(const SecretKey& key) {
        key_ = key;
        n_ = 0;
    }
    bool has_key() const { return key_.has_value(); }
    std::uint64_t nonce() const { return n_; }

    // Without a key both return their input unchanged. With one, n advances
    // only when the operation succeeds: a message that fails to authenticate
    // leaves the state as it was, so the next genuine message still opens.
    velmora::Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
    velmora::Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

private:
    using AeadFn = velmora::Result<Bytes> (*)(const SecretKey&, std::uint64_t, ByteView, ByteView);
    velmora::Result<Bytes> apply(AeadFn aead, ByteView ad, ByteView input);

    std::optional<SecretKey> key_;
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

    bool has_key() const { return cipher_.has_key(); }
    const Block& handshake_hash() const { return h_; }

private:
    SecretKey ck_;
    Block h_{};
    CipherState cipher_;
};

}  // namespace edge_terminal::noise
