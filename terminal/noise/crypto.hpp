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
#include <memory>
#include <utility>

struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace edge_terminal::noise {

inline constexpr std::size_t kKeyLen = 32;  // DHLEN, cipher key and HASHLEN alike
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

// An X25519 private key as a ready key object, with its public key. Making
// the object from raw private bytes costs one scalar multiplication (the
// public key), so a key that serves many handshakes is made once and shared;
// dh() is then the only multiplication per use. Safe to use from several
// threads at once: nothing in it changes after it is made.
class X25519Key {
public:
    static velmora::Result<X25519Key> generate();
    static velmora::Result<X25519Key> from_private(const SecretKey& private_key);

    const Block& public_key() const { return public_; }
    velmora::Result<SecretKey> private_key() const;
    // DH(this, peer). Refuses a peer key that gives the all-zero shared
    // secret (a low-order point).
    velmora::Result<SecretKey> dh(const Block& peer_public) const;

private:
    struct Free {
        void operator()(evp_pkey_st* p) const;
    };
    std::unique_ptr<evp_pkey_st, Free> pkey_;
    Block public_{};
};

// ChaCha20-Poly1305 under one key, on one cipher context that every message
// reuses (only the nonce changes). The nonce is Noise's: 4 zero bytes, then
// `n` little-endian. seal returns ciphertext || tag; open refuses a wrong tag
// and then returns no plaintext at all. Without a key (default-made, or moved
// from) both fail. The key is wiped with the context.
class ChaChaPoly {
public:
    ChaChaPoly() = default;
    // Sets the key, reusing the context when there is one.
    velmora::Result<void> set_key(const SecretKey& key);
    bool has_key() const { return ctx_ != nullptr; }

    velmora::Result<Bytes> seal(std::uint64_t n, ByteView ad, ByteView plaintext);
    velmora::Result<Bytes> open(std::uint64_t n, ByteView ad, ByteView ciphertext);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* p) const;
    };
    bool run(bool encrypt, std::uint64_t n, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag);
    std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

// BLAKE2s-256 over the concatenation of `parts`.
velmora::Result<Block> blake2s(std::initializer_list<ByteView> parts);

// Noise's HKDF with two outputs: HMAC-BLAKE2s, temp = HMAC(ck, ikm),
// out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02).
velmora::Result<std::pair<SecretKey, SecretKey>> hkdf2(const SecretKey& chaining_key, ByteView ikm);

}  // namespace edge_terminal::noise
