/*
 * Keeps the running state of a Noise handshake and of the transport ciphers that come out of it.
 * SymmetricState chains key material into ck_ and everything sent or received into h_, and uses h_
 * as associated data, so both sides must make the same calls in the same order. split then derives
 * the two transport keys from ck_. After an error the state may be half updated, and the handshake
 * has to be given up.
 */
#include "terminal/noise/cipher_state.hpp"

#include <algorithm>
#include <limits>

namespace edge_terminal::noise {

using velmora::fail;

// 2^64 - 1 is reserved: a state that reaches it refuses to go on.
constexpr std::uint64_t kLastNonce = std::numeric_limits<std::uint64_t>::max();

// The error must not be ignored: without a key, apply passes its input through in the clear.
velmora::Result<void> CipherState::initialize_key(const SecretKey& key) {
    n_ = 0;
    return cipher_.set_key(key);
}

// Shared by both directions; `op` selects sealing or opening, so the nonce rules exist once.
velmora::Result<Bytes> CipherState::apply(AeadOp op, ByteView ad, ByteView input) {
    if (!has_key()) return Bytes(input.begin(), input.end());
    if (n_ == kLastNonce) return fail("nonce exhausted");
    auto out = (cipher_.*op)(n_, ad, input);
    if (out) ++n_;
    return out;
}

velmora::Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
    return apply(&ChaChaPoly::seal, ad, plaintext);
}

velmora::Result<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
    return apply(&ChaChaPoly::open, ad, ciphertext);
}

velmora::Result<SymmetricState> SymmetricState::initialize(std::string_view protocol_name) {
    SymmetricState s;
    // h_ starts as zeros, which supplies the padding. A name of exactly 32 bytes is used as it is;
    // one of 33 is hashed.
    if (protocol_name.size() <= kKeyLen) {
        std::copy(protocol_name.begin(), protocol_name.end(), s.h_.begin());
    } else {
        auto h = blake2s({ByteView(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size())});
        if (!h) return velmora::unexpected(std::move(h).error());
        s.h_ = *h;
    }
    s.ck_ = SecretKey(s.h_);
    return s;
}

// One derivation yields the next chaining key and a new cipher key, whose nonce starts again at 0.
velmora::Result<void> SymmetricState::mix_key(ByteView input_key_material) {
    auto keys = hkdf2(ck_, input_key_material);
    if (!keys) return velmora::unexpected(std::move(keys).error());
    ck_ = keys->first;
    return cipher_.initialize_key(keys->second);
}

velmora::Result<void> SymmetricState::mix_hash(ByteView data) {
    auto h = blake2s({h_, data});
    if (!h) return velmora::unexpected(std::move(h).error());
    h_ = *h;
    return {};
}

// The associated data is h_ as it was before this message. Without a key the "ciphertext" is the
// plaintext, and it is still hashed.
velmora::Result<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    if (!ct) return ct;
    if (auto r = mix_hash(*ct); !r) return velmora::unexpected(r.error());
    return ct;
}

// Hashes the ciphertext, not the plaintext, to match what the sender mixed in. A message that
// fails to open returns before that and leaves h_ unchanged.
velmora::Result<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    if (!pt) return pt;
    if (auto r = mix_hash(ciphertext); !r) return velmora::unexpected(r.error());
    return pt;
}

velmora::Result<std::pair<CipherState, CipherState>> SymmetricState::split() const {
    auto keys = hkdf2(ck_, {});
    if (!keys) return velmora::unexpected(std::move(keys).error());
    std::pair<CipherState, CipherState> out;
    if (auto r = out.first.initialize_key(keys->first); !r) return velmora::unexpected(r.error());
    if (auto r = out.second.initialize_key(keys->second); !r) return velmora::unexpected(r.error());
    return out;
}

// Has to come after split, which reads ck_.
void SymmetricState::clear_secrets() {
    ck_ = SecretKey();
    cipher_ = CipherState();
}

}  // namespace edge_terminal::noise
