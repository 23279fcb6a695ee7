/*
 * Feeds bytes to an OpenSSL digest context and returns the result as hex text. One object serves
 * one computation: construct it, call update() for each piece in order, then hex_digest() once. A
 * failing OpenSSL call throws.
 */
#include "parts/assets/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::parts::assets {

// Defined here, where OpenSSL's header is included; the class header only forward-declares the
// context type.
void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first: 0xAF becomes "af". The 32 bytes of the digest give 64
        // characters.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
}

}  // namespace velmora::parts::assets
