// Capability tokens: arbitrary tokens, and validly signed tokens around
// arbitrary claims, so that the claim checks are reached too.

#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "parts/terminal_cap.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace velmora::parts::terminal_cap;
namespace b64 = velmora::common::base64;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "fuzz secret";

std::array<std::uint8_t, 32> hmac(const std::uint8_t* key, std::size_t key_len, std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    return out;
}

// The signing key as the cloud derives it (HKDF-SHA256, no salt, one block).
const std::array<std::uint8_t, 32>& cloud_key() {
    static const auto key = [] {
        const std::array<std::uint8_t, 32> zeros{};
        const auto prk = hmac(zeros.data(), zeros.size(), kSecret);
        return hmac(prk.data(), prk.size(), std::string("terminal-cap-token") + '\x01');
    }();
    return key;
}

edge_terminal::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto verifier = HmacCapVerifier::from_agent_secret(kSecret, [] { return kNow; });

    // As a token, as it stands (almost always a bad signature).
    verifier.verify(view("sess-1"), view(in));

    // As the claims of a correctly signed token: the first line is the
    // session id, the rest the claims JSON.
    const auto nl = in.find('\n');
    const std::string_view sid = nl == std::string_view::npos ? std::string_view("sess-1") : in.substr(0, nl);
    const std::string_view claims = nl == std::string_view::npos ? in : in.substr(nl + 1);
    const std::string signed_input = "h." + b64::encode(claims, b64::kUrlSafeNoPad);
    const auto mac = hmac(cloud_key().data(), cloud_key().size(), signed_input);
    const std::string token = signed_input + "." + b64::encode(std::span<const std::uint8_t>(mac), b64::kUrlSafeNoPad);
    if (verifier.verify(view(sid), view(token))) {
        FUZZ_CHECK(!verifier.verify(view(sid), view(token)));  // a token opens one session only
    }
    return 0;
}
