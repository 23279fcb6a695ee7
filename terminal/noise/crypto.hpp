#pragma once
// The primitives of Noise_*_25519_ChaChaPoly_BLAKE2s, on OpenSSL 3:
// X25519, ChaCha20-Poly1305 (IETF, 96-bit nonce), BLAKE2s-256 and
// HMAC-BLAKE2s. Failures come back as an error text; no key material ever
// appears in one.

#include "common/result.hpp"
#include "terminal/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace edge_terminal::noise {

inline constexpr std::size_t kKeyLen = 32;   // DHLEN, cipher key and HASHLEN alike
inline constexpr std::size_t kTagLen = 16;

using Block = std::array<std::uint8_t, kKeyLen>;  // a public key or a hash

// Overwrites `bytes` in a way the compiler cannot drop.
void cleanse(std::span<std::uint8_t> bytes);

// 32 bytes of secret material (a private key, a cipher key, a chaining key),
// wiped when it goes away.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(ByteView b);  // the first 32 bytes of b (b must hold 32)
    SecretKey(const SecretKey& o) = default;
    SecretKey& operator=(const SecretKey& o) = default;
    ~SecretKey() { cleanse(bytes_); }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    ByteView view() const { return bytes_; }

private:
    std::array<std::uint8_t, kKeyLen> bytes_{};
};

struct X25519Keypair {
    SecretKey private_key;
    Block public_key;
};

velmora::Result<X25519Keypair> x25519_generate();
velmora::Result<Block> x25519_public_of(const SecretKey& private_key);
// DH(private, public). Refuses a peer key that gives the all-zero shared
// secret (a low-order point).
velmora::Result<SecretKey> x25519(const SecretKey& private_key, const Block& public_key);

// ChaCha20-Poly1305 with the Noise nonce: 4 zero bytes, then `n` little-endian.
// seal returns ciphertext || tag; open refuses a wrong tag and then returns no
// plaintext at all.
velmora::Result<Bytes> aead_seal(const SecretKey& key, std::uint64_t n, ByteView ad, ByteView plaintext);
velmora::Result<Bytes> aead_open(const SecretKey& key, std::uint64_t n, ByteView ad, ByteView ciphertext);

// BLAKE2s-256 over the concatenation of `parts`.
velmora::Result<Block> blake2s(std::initializer_list<ByteView> parts);

// Noise's HKDF with two outputs: HMAC-BLAKE2s, temp = HMAC(ck, ikm),
// out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02).
velmora::Result<std::pair<SecretKey, SecretKey>> hkdf2(const SecretKey& chaining_key, ByteView ikm);

}  // namespace edge_terminal::noise
