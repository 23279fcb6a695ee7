#include "parts/terminal_identity.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <openssl/crypto.h>

namespace velmora::parts::terminal_identity {
namespace {

using edge_terminal::Bytes;
using edge_terminal::noise::AgentKeypair;

constexpr log::Target kLog{"velmora::parts::terminal_identity"};

std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Either case; none on odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = common::hex_digit_value(text[i]), lo = common::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Wipes a text that held a private key.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

enum class Stored { Absent, Malformed, Valid };

// Reads the stored pair. Valid only when both keys are 32 bytes and the
// public key belongs to the private key: a mismatched pair would publish a
// key that the tunnel cannot answer for.
Stored read_stored(const config::AgentConfig& config, AgentKeypair& out) {
    auto priv_hex = config.get_string("noise_private_key");
    auto pub_hex = config.get_string("noise_public_key");
    if (!priv_hex || !pub_hex) {
        if (priv_hex) wipe(*priv_hex);
        return Stored::Absent;
    }
    auto priv = from_hex(*priv_hex);
    auto pub = from_hex(*pub_hex);
    wipe(*priv_hex);
    Stored result = Stored::Malformed;
    if (priv && pub && priv->size() == edge_terminal::noise::kKeyLen) {
        const auto derived = edge_terminal::noise::public_key_of(*priv);
        if (derived && *derived == *pub) {
            out = AgentKeypair(std::move(*priv), std::move(*pub));
            result = Stored::Valid;
        }
    }
    if (priv) OPENSSL_cleanse(priv->data(), priv->size());
    return result;
}

IdentityStore& process_store() {
    static IdentityStore store;
    return store;
}

}  // namespace

std::optional<AgentKeypair> IdentityStore::load_or_create(const config::AgentConfig& config) {
    std::lock_guard lk(mu_);
    AgentKeypair stored;
    const Stored state = read_stored(config, stored);
    if (state == Stored::Valid) return stored;

    // A pair made earlier by this process: `config` was loaded before it was
    // stored, or storing it failed. Either way it stays the one pair.
    if (created_) {
        if (!stored_) persist(config);
        return created_;
    }

    if (state == Stored::Malformed) kLog.error("Noise identity in config is malformed; regenerating");
    auto fresh = edge_terminal::noise::generate_keypair();
    if (!fresh) {
        kLog.error("Failed to generate Noise keypair: {}", fresh.error().message());
        return std::nullopt;
    }
    created_ = std::move(*fresh);
    persist(config);
    return created_;
}

void IdentityStore::persist(const config::AgentConfig& config) {
    std::string priv_hex = to_hex(created_->private_key);
    const bool failed = config.set_noise_keypair(priv_hex, to_hex(created_->public_key));
    wipe(priv_hex);
    stored_ = !failed;
    if (failed) kLog.error("Failed to persist Noise identity; will retry next authenticate");
    else kLog.info("Enrolled a new Noise identity for the terminal capability");
}

std::optional<AgentKeypair> load_or_create(const config::AgentConfig& config) {
    return process_store().load_or_create(config);
}

std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config) {
    auto pair = load_or_create(config);
    if (!pair) return std::nullopt;
    return to_hex(pair->public_key);
}

}  // namespace velmora::parts::terminal_identity
