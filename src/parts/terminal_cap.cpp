#include "parts/terminal_cap.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::parts::terminal_cap {
namespace {

using edge_terminal::ByteView;
using Key = std::array<std::uint8_t, 32>;

// HKDF "info": marks the derived key as the terminal capability-token key.
// The cloud derives its signing key from the same agent secret with the same
// label, so it is part of the protocol, not a secret.
constexpr std::string_view kKeyLabel = "terminal-cap-token";
static_assert(kKeyLabel.size() == 18);

bool signature_matches(const Key& key, std::string_view signed_input, std::string_view signature_part) {
    auto sig = common::base64::decode(signature_part, common::base64::kUrlSafeNoPad);
    if (!sig || sig->size() != 32) return false;
    std::array<std::uint8_t, 32> mac{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signed_input.data()), signed_input.size(), mac.data(),
             &len) == nullptr ||
        len != mac.size()) {
        return false;
    }
    return CRYPTO_memcmp(mac.data(), sig->data(), mac.size()) == 0;
}

struct Claims {
    std::int64_t exp;
    std::string jti;
};

// Checks "svc", "exp" (strictly after `now`) and "sid", in that order, then
// reads "jti". Any member missing or of another JSON type refuses the token.
std::optional<Claims> check_claims(std::string_view claims_part, ByteView session_id, std::int64_t now) {
    auto text = common::base64::decode_to_string(claims_part, common::base64::kUrlSafeNoPad);
    if (!text) return std::nullopt;
    // Strict, as for all outside JSON: a key given twice would leave open
    // which "exp" or "sid" the signer meant.
    const auto parsed = common::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& claims = *parsed;

    const auto svc = claims.find("svc");
    if (svc == claims.end() || !svc->is_string() || svc->get_ref<const std::string&>() != "terminal") {
        return std::nullopt;
    }
    // An integer only: a float such as 1.7e9 is refused, and so is a positive
    // value that does not fit a signed 64-bit integer.
    const auto exp_it = claims.find("exp");
    if (exp_it == claims.end()) return std::nullopt;
    std::int64_t exp = 0;
    if (exp_it->is_number_unsigned()) {
        const auto u = exp_it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        exp = static_cast<std::int64_t>(u);
    } else if (exp_it->is_number_integer()) {
        exp = exp_it->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (exp <= now) return std::nullopt;

    const auto sid = claims.find("sid");
    if (sid == claims.end() || !sid->is_string()) return std::nullopt;
    const auto& sid_text = sid->get_ref<const std::string&>();
    if (sid_text.size() != session_id.size() ||
        !std::equal(sid_text.begin(), sid_text.end(), session_id.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return std::nullopt;
    }
    const auto jti = claims.find("jti");
    if (jti == claims.end() || !jti->is_string()) return std::nullopt;
    return Claims{exp, jti->get<std::string>()};
}

}  // namespace

// HKDF-SHA256 (RFC 5869) without salt, which is the same as a salt of 32
// zero bytes, and one 32-byte expansion block.
bool derive_token_key(std::string_view agent_secret, TokenKey key) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // An empty secret still needs a valid pointer.
    static const char kNothing = 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<char*>(agent_secret.empty() ? &kNothing : agent_secret.data()),
                                          agent_secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyLabel.data()), kKeyLabel.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        return false;
    }
    return true;
}

std::int64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

HmacCapVerifier HmacCapVerifier::from_agent_secret(std::string_view agent_secret, Clock clock, KeyDerivation derive) {
    HmacCapVerifier v(std::move(clock));
    v.keyed_ = !agent_secret.empty() && derive(agent_secret, v.key_);
    if (!v.keyed_) OPENSSL_cleanse(v.key_.data(), v.key_.size());
    return v;
}

HmacCapVerifier::HmacCapVerifier(HmacCapVerifier&& o) noexcept
    : key_(o.key_), keyed_(std::exchange(o.keyed_, false)), clock_(std::move(o.clock_)) {
    std::lock_guard lk(o.replay_mu_);
    replay_ids_ = std::move(o.replay_ids_);
    replay_by_exp_ = std::move(o.replay_by_exp_);
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

HmacCapVerifier::~HmacCapVerifier() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool HmacCapVerifier::verify(edge_terminal::ByteView session_id, edge_terminal::ByteView token_bytes) {
    if (!keyed_) return false;
    const std::string_view token(reinterpret_cast<const char*>(token_bytes.data()), token_bytes.size());
    if (!common::is_valid_utf8(token)) return false;

    const auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return false;
    const auto dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return false;

    const std::string_view signed_input = token.substr(0, dot2);  // header "." claims
    if (!signature_matches(key_, signed_input, token.substr(dot2 + 1))) return false;

    const auto claims = check_claims(token.substr(dot1 + 1, dot2 - dot1 - 1), session_id, clock_());
    if (!claims) return false;

    std::lock_guard lk(replay_mu_);
    const std::int64_t now = clock_();
    const auto expired_end = replay_by_exp_.upper_bound(now);
    for (auto it = replay_by_exp_.begin(); it != expired_end; ++it) replay_ids_.erase(it->second);
    replay_by_exp_.erase(replay_by_exp_.begin(), expired_end);
    const auto [id, inserted] = replay_ids_.insert(claims->jti);
    if (!inserted) return false;
    replay_by_exp_.emplace(claims->exp, id);
    return true;
}

std::size_t HmacCapVerifier::remembered() const {
    std::lock_guard lk(replay_mu_);
    return replay_ids_.size();
}

std::optional<edge_terminal::Bytes> HmacCapVerifier::identity_of(edge_terminal::ByteView) { return std::nullopt; }

}  // namespace velmora::parts::terminal_cap
