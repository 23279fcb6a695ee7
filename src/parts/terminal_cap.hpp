#pragma once
// Capability tokens for the terminal: "header.claims.signature", each part
// URL-safe Base64 without padding, signed with HMAC-SHA256 under a key that
// both the agent and the cloud derive from the agent secret. A token admits
// one shell session ("sid") until it expires ("exp"), and only once ("jti").

#include "terminal/manager/cap_verifier.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace velmora::parts::terminal_cap {

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::int64_t now_unix();

using TokenKey = std::span<std::uint8_t, 32>;
// The token key from the agent secret: HKDF-SHA256 without salt, with the
// terminal token label as "info", one 32-byte block. False when OpenSSL
// cannot derive it.
bool derive_token_key(std::string_view agent_secret, TokenKey key);

class HmacCapVerifier final : public edge_terminal::manager::CapVerifier {
public:
    using Clock = std::function<std::int64_t()>;
    using KeyDerivation = bool (*)(std::string_view agent_secret, TokenKey key);

    // Derives the signing key from the agent secret (derive_token_key).
    // Without a key, because the secret is empty (anyone could compute the
    // key) or the derivation failed, the verifier refuses every token.
    // `clock` and `derive` replace now_unix and derive_token_key in tests.
    static HmacCapVerifier from_agent_secret(std::string_view agent_secret, Clock clock = now_unix,
                                             KeyDerivation derive = derive_token_key);

    HmacCapVerifier(const HmacCapVerifier&) = delete;
    HmacCapVerifier& operator=(const HmacCapVerifier&) = delete;
    HmacCapVerifier(HmacCapVerifier&& o) noexcept;
    ~HmacCapVerifier() override;

    // True when the token is well formed, signed with the key, for the
    // "terminal" service and this session, not expired, and not seen before.
    // Only an accepted token is remembered.
    bool verify(edge_terminal::ByteView session_id, edge_terminal::ByteView token) override;
    // Tokens of this verifier bind no identity.
    std::optional<edge_terminal::Bytes> identity_of(edge_terminal::ByteView token) override;

    // How many token ids are remembered (accepted, not yet forgotten).
    std::size_t remembered() const;

private:
    HmacCapVerifier(Clock clock) : clock_(std::move(clock)) {}

    std::array<std::uint8_t, 32> key_{};
    bool keyed_ = false;
    Clock clock_;
    // Ids of tokens accepted and not yet expired, with an index by "exp" so
    // that forgetting the expired ones looks only at those.
    mutable std::mutex replay_mu_;
    std::set<std::string> replay_ids_;
    std::multimap<std::int64_t, std::set<std::string>::const_iterator> replay_by_exp_;
};

}  // namespace velmora::parts::terminal_cap
