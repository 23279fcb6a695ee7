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
#include <string>
#include <string_view>

namespace velmora::parts::terminal_cap {

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::int64_t now_unix();

class HmacCapVerifier final : public edge_terminal::manager::CapVerifier {
public:
    using Clock = std::function<std::int64_t()>;

    // Derives the signing key from the agent secret (HKDF-SHA256). `clock`
    // replaces now_unix in tests.
    static HmacCapVerifier from_agent_secret(std::string_view agent_secret, Clock clock = now_unix);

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

private:
    HmacCapVerifier(const std::array<std::uint8_t, 32>& key, Clock clock) : key_(key), clock_(std::move(clock)) {}

    std::array<std::uint8_t, 32> key_;
    Clock clock_;
    std::mutex replay_mu_;
    std::map<std::string, std::int64_t> replay_;  // "jti" -> "exp" of tokens accepted and not yet expired
};

}  // namespace velmora::parts::terminal_cap
