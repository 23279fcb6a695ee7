/*
 * Wraps OpenSSL for the primitives that the Noise code needs: X25519 keys and key agreement,
 * ChaCha20-Poly1305, BLAKE2s and a two-output HKDF. Each OpenSSL object is held by an owning
 * pointer, so an early return frees it. Failures come back as short fixed texts without OpenSSL's
 * own error details. ChaChaPoly keeps one context per key and takes the nonce from its caller, who
 * must not seal twice with the same key and nonce.
 */
#include "terminal/noise/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace edge_terminal::noise {
namespace {

using velmora::fail;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Noise's layout for ChaChaPoly: four zero bytes, then n in little-endian order. For n = 258
// (0x0102), byte 4 is 0x02, byte 5 is 0x01 and the rest are 0.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 8; ++i) iv[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return iv;
}

// OpenSSL's update calls take lengths as int; a larger size would be cut or turn negative in the
// cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

bool hmac(const SecretKey& key, ByteView data, SecretKey& out) {
    // An empty view may carry a null pointer, so HMAC gets the address of a real byte with length
    // 0 instead.
    static const std::uint8_t kNothing = 0;
    unsigned int len = 0;
    const bool ok = HMAC(EVP_blake2s256(), key.data(), static_cast<int>(kKeyLen),
                         data.empty() ? &kNothing : data.data(), data.size(), out.data(), &len) != nullptr;
    return ok && len == kKeyLen;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized away.
void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Input beyond kKeyLen is cut off and shorter input fills only the front, without an error, so a
// caller to whom the length matters must check it first.
SecretKey::SecretKey(ByteView b) { std::copy_n(b.begin(), std::min(b.size(), kKeyLen), bytes_.begin()); }

// OpenSSL wipes the private key when it frees the object.
void X25519Key::Free::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

velmora::Result<X25519Key> X25519Key::generate() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return fail("key generation failed");
    }
    X25519Key key;
    // Owned from here on, so the failure return below frees the new key.
    key.pkey_.reset(raw);
    std::size_t len = kKeyLen;
    if (EVP_PKEY_get_raw_public_key(raw, key.public_.data(), &len) != 1 || len != kKeyLen) {
        return fail("key generation failed");
    }
    return key;
}

// The public key is computed from the private one, so the two halves cannot disagree.
velmora::Result<X25519Key> X25519Key::from_private(const SecretKey& private_key) {
    X25519Key key;
    key.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
    std::size_t len = kKeyLen;
    if (!key.pkey_ || EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_.data(), &len) != 1 || len != kKeyLen) {
        return fail("invalid private key");
    }
    return key;
}

// Gives out a copy of the secret; fails when this object holds no key.
velmora::Result<SecretKey> X25519Key::private_key() const {
    SecretKey out;
    std::size_t len = kKeyLen;
    if (!pkey_ || EVP_PKEY_get_raw_private_key(pkey_.get(), out.data(), &len) != 1 || len != kKeyLen) {
        return fail("invalid private key");
    }
    return out;
}

velmora::Result<SecretKey> X25519Key::dh(const Block& peer_public) const {
    if (!pkey_) return fail("dh failed");
    std::unique_ptr<EVP_PKEY, Free> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!peer) return fail("dh failed");
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
    SecretKey shared;
    // Goes in as the buffer's capacity and comes back as the length written, hence the check after
    // the derive call.
    std::size_t len = kKeyLen;
    // OpenSSL refuses a shared secret of all zeros, i.e. a low-order peer key.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeyLen) {
        return fail("dh failed");
    }
    return shared;
}

// Freeing the context wipes the key schedule it holds.
void ChaChaPoly::Free::operator()(evp_cipher_ctx_st* p) const { EVP_CIPHER_CTX_free(p); }

velmora::Result<void> ChaChaPoly::set_key(const SecretKey& key) {
    // The cipher is chosen once, in a local context that becomes ctx_ only if setup succeeds.
    // Later calls skip this and just replace the key.
    if (!ctx_) {
        std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
            return fail("cipher setup failed");
        }
        ctx_ = std::move(ctx);
    }
    // The null cipher argument keeps the one already chosen. The direction given here does not
    // matter, as run sets it for each pass.
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, 1) != 1) {
        ctx_.reset();  // never left holding an older key
        return fail("cipher setup failed");
    }
    return {};
}

// One AEAD pass; on decryption a wrong tag makes the final step fail. Each
// pass sets the nonce afresh, which also clears what an earlier (possibly
// failed) pass left in the context.
bool ChaChaPoly::run(bool encrypt, std::uint64_t n, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
    if (!ctx_ || !fits_int(ad.size()) || !fits_int(in.size())) return false;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    const auto iv = nonce_bytes(n);
    const int enc = encrypt ? 1 : 0;
    // The null key keeps the one from set_key; only nonce and direction change.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), enc) != 1) return false;
    // The expected tag must be in place before the final step, which compares it.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1) {
        return false;
    }
    int len = 0;
    // A null output pointer marks the input as associated data: authenticated, but not encrypted.
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
        return false;
    }
    // The previous call left the associated data's length here. With a 32-byte hash as `ad` and an
    // empty message, the final step would otherwise be given out + 32.
    len = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
        return false;
    }
    int fin = 0;
    // On decryption the plaintext is already in `out` before this step checks the tag, so a caller
    // must discard it when false is returned.
    if (EVP_CipherFinal_ex(ctx, out + len, &fin) != 1) return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) != 1) {
        return false;
    }
    return true;
}

// The tag follows the ciphertext: 100 bytes of plaintext give 116.
velmora::Result<Bytes> ChaChaPoly::seal(std::uint64_t n, ByteView ad, ByteView plaintext) {
    Bytes out(plaintext.size() + kTagLen);
    if (!run(true, n, ad, plaintext, out.data(), out.data() + plaintext.size())) {
        cleanse(out);
        return fail("encryption failed");
    }
    return out;
}

// A 16-byte input is just a tag and opens to an empty message. Shorter input and a wrong tag
// return the same error text.
velmora::Result<Bytes> ChaChaPoly::open(std::uint64_t n, ByteView ad, ByteView ciphertext) {
    if (ciphertext.size() < kTagLen) return fail("decrypt error");
    const std::size_t pt_len = ciphertext.size() - kTagLen;
    // Copied because run takes a writable tag pointer, while the ciphertext is a read-only view.
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy_n(ciphertext.begin() + static_cast<std::ptrdiff_t>(pt_len), kTagLen, tag.begin());
    // One spare byte so that the buffer is never empty for OpenSSL.
    Bytes out(pt_len + 1);
    if (!run(false, n, ad, ciphertext.first(pt_len), out.data(), tag.data())) {
        // What was decrypted so far is unauthenticated and must not linger in freed memory.
        cleanse(out);
        return fail("decrypt error");
    }
    out.resize(pt_len);
    return out;
}

// Hashes the parts as if joined, with no separators or lengths, so where one part ends does not
// affect the result. A caller that needs the boundary fixed must give the earlier part a fixed
// length, as mix_hash does with h_.
velmora::Result<Block> blake2s(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) return fail("hash failed");
    for (ByteView p : parts) {
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return fail("hash failed");
    }
    Block out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kKeyLen) return fail("hash failed");
    return out;
}

// `temp` is the HMAC of ikm under the chaining key; the first output is the HMAC of 0x01 under
// temp, the second that of the first output followed by 0x02. After a failed step the later HMACs
// are skipped.
velmora::Result<std::pair<SecretKey, SecretKey>> hkdf2(const SecretKey& chaining_key, ByteView ikm) {
    SecretKey temp, out1, out2;
    std::array<std::uint8_t, kKeyLen + 1> buf{};
    bool ok = hmac(chaining_key, ikm, temp);
    buf[0] = 0x01;
    ok = ok && hmac(temp, ByteView(buf.data(), 1), out1);
    std::copy_n(out1.data(), kKeyLen, buf.begin());
    buf[kKeyLen] = 0x02;
    ok = ok && hmac(temp, buf, out2);
    // The buffer holds a copy of the first output, which mix_key uses as the next chaining key, so
    // it is wiped on success and failure alike.
    cleanse(buf);
    if (!ok) return fail("hkdf failed");
    return std::make_pair(out1, out2);
}

}  // namespace edge_terminal::noise
