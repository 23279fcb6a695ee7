/*
 * Checks the verifier of signed terminal tokens, which have the form header.claims.signature with
 * an HMAC-SHA256 over the first two parts. The helpers play the signing side: claims are written
 * as JSON, encoded as URL-safe base64, joined to a header and signed with a key derived here
 * independently of the code under test. The resulting tokens are then given to a verifier together
 * with a session id and a clock chosen by the test. A verifier remembers the ids of the tokens it
 * has accepted, so tests either build a fresh one per token or rely on that memory deliberately.
 */
#include "parts/terminal_cap.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::parts::terminal_cap {
namespace {

namespace b64 = common::base64;
using edge_terminal::Bytes;

// The tests' fixed "now", in Unix seconds. Raw JSON below spells out times relative to it, such as
// 1700000060 for kNow + 60, and must be changed along with it.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "agent-secret-0123";

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// The cloud's side of the key, written out from RFC 5869: no salt means 32
// zero bytes, and 32 bytes of output are the first expansion block.
std::array<std::uint8_t, 32> cloud_key(std::string_view secret) {
    const std::array<std::uint8_t, 32> zeros{};
    const auto prk = hmac_sha256(zeros, secret);
    // The 0x01 byte is the counter of the first expansion block. No earlier block exists, so
    // nothing precedes the label in the input.
    return hmac_sha256(prk, std::string("terminal-cap-token") + '\x01');
}

// Signs both parts exactly as given, without encoding or checking them. That lets the tests put a
// correct signature on malformed parts, so a refusal is due to the malformed part and not to the
// signature.
std::string sign_with_key(const std::array<std::uint8_t, 32>& key, std::string_view header, std::string_view claims) {
    const std::string input = std::string(header) + "." + std::string(claims);
    const auto mac = hmac_sha256(key, input);
    return input + "." + b64::encode(std::span<const std::uint8_t>(mac), b64::kUrlSafeNoPad);
}

std::string sign(std::string_view header, std::string_view claims, std::string_view secret = kSecret) {
    return sign_with_key(cloud_key(secret), header, claims);
}

std::string claims_part(const std::string& json_text) { return b64::encode(json_text, b64::kUrlSafeNoPad); }

// The default `jti` is the same for every token, so two tokens built with it count as a replay if
// they are shown to one verifier.
std::string claims_json(std::int64_t exp, std::string sid = "sess-1", std::string jti = "id-1") {
    return nlohmann::json{{"svc", "terminal"}, {"exp", exp}, {"sid", sid}, {"jti", jti}}.dump();
}

const std::string kHeader = b64::encode(std::string(R"({"alg":"HS256","typ":"JWT"})"), b64::kUrlSafeNoPad);

std::string token_with(const std::string& json_text) { return sign(kHeader, claims_part(json_text)); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

HmacCapVerifier verifier_at(std::int64_t now) {
    // The clock lambda holds its own copy of `now`, so the returned verifier does not depend on
    // this call's parameter.
    return HmacCapVerifier::from_agent_secret(kSecret, [now] { return now; });
}

// Uses a new verifier each time, so an earlier acceptance of the same id cannot influence the
// answer.
bool v_accepts(const std::string& token) { return verifier_at(kNow).verify(bytes("sess-1"), bytes(token)); }

// Each row varies one aspect of a token that would otherwise be accepted, so that the named aspect
// decides the outcome.
TEST(CapToken, Table) {
    const std::string good = token_with(claims_json(kNow + 60));
    const std::string sig = good.substr(good.rfind('.') + 1);
    std::string flipped_sig = good;
    // The replacement always differs from the character it replaces. The first character encodes
    // only signature bits, so the decoded signature really changes.
    flipped_sig[good.rfind('.') + 1] = flipped_sig[good.rfind('.') + 1] == 'A' ? 'B' : 'A';
    // The last character of a 32-byte signature carries 4 unused bits.
    std::string loose_bits = good;
    // Moving to the next character touches only the unused bits, so a lenient decoder would still
    // produce the correct signature. The row expects a refusal, which leaves each signature a
    // single valid spelling.
    loose_bits.back() = static_cast<char>(loose_bits.back() == 'A' ? 'B' : loose_bits.back() + 1);
    const std::string claims_b64 = claims_part(claims_json(kNow + 60));
    auto json_with = [](nlohmann::json j) { return token_with(j.dump()); };
    const nlohmann::json base = nlohmann::json::parse(claims_json(kNow + 60));
    // Both this and `with` edit a copy of `base`, so one row's change does not leak into the next.
    auto without = [&](const char* key) {
        auto j = base;
        j.erase(key);
        return json_with(j);
    };
    auto with = [&](const char* key, nlohmann::json v) {
        auto j = base;
        j[key] = std::move(v);
        return json_with(j);
    };

    // "??????" holds an aligned "???", which the standard alphabet writes "Pz8/".
    auto slashed = base;
    slashed["pad"] = "??????";
    std::string standard_claims = b64::encode(slashed.dump(), b64::kStandard);
    // Removes the padding, leaving the alphabet as the only difference from an acceptable
    // encoding.
    standard_claims.erase(standard_claims.find_last_not_of('=') + 1);
    // These two checks keep the row meaningful: the text really contains a character outside the
    // URL-safe alphabet, and the same claims pass when encoded properly. The later refusal is
    // therefore due to the alphabet alone.
    ASSERT_NE(standard_claims.find('/'), std::string::npos);
    ASSERT_TRUE(v_accepts(json_with(slashed)));

    struct Row {
        std::string name;
        std::string token;
        bool accepted;
        // The session id shown to the verifier, not the one inside the token. Rows that leave it
        // out match the default claims.
        std::string sid = "sess-1";
    };
    // The lifetime bound is strict: `exp` must be greater than now, so kNow + 1 passes and kNow
    // does not. It must also be a JSON integer within int64: 9223372036854775808 is one above the
    // maximum, and 1800000000.0 is refused for its type although it lies in the future. The header
    // is covered by the signature but is not interpreted as base64 or JSON, so odd or empty
    // headers pass, while one with invalid UTF-8 does not.
    const Row rows[] = {
        {"valid", good, true},
        {"one second after now", token_with(claims_json(kNow + 1)), true},
        {"largest signed 64-bit exp", with("exp", std::numeric_limits<std::int64_t>::max()), true},
        {"arbitrary header text", sign("any header at all, {not base64}!", claims_b64), true},
        {"empty header", sign("", claims_b64), true},
        {"extra claims are ignored", with("aud", "someone"), true},
        {"expired", token_with(claims_json(kNow - 1)), false},
        {"expires exactly now", token_with(claims_json(kNow)), false},
        {"negative exp", token_with(claims_json(-5)), false},
        {"exp as a float", with("exp", 1.7e9), false},
        {"exp as a whole float in the future",
         json_with(nlohmann::json::parse(R"({"svc":"terminal","exp":1800000000.0,"sid":"sess-1","jti":"id-1"})")),
         false},
        {"exp above int64", token_with(R"({"svc":"terminal","exp":9223372036854775808,"sid":"sess-1","jti":"id-1"})"),
         false},
        {"exp above uint64", token_with(R"({"svc":"terminal","exp":99999999999999999999,"sid":"sess-1","jti":"id-1"})"),
         false},
        {"exp as a string", with("exp", std::to_string(kNow + 60)), false},
        {"missing exp", without("exp"), false},
        {"wrong svc", with("svc", "solvane"), false},
        {"svc in another case", with("svc", "Terminal"), false},
        {"svc not a string", with("svc", 1), false},
        {"missing svc", without("svc"), false},
        {"wrong sid", good, false, "sess-2"},
        {"sid differs in case only", good, false, "SESS-1"},
        {"sid is a prefix", good, false, "sess-"},
        {"sid not a string", with("sid", nlohmann::json::array({"sess-1"})), false},
        {"missing jti", without("jti"), false},
        {"jti not a string", with("jti", 7), false},
        {"claims an array", token_with(R"(["svc","terminal"])"), false},
        {"claims not JSON", token_with("{svc: terminal}"), false},
        {"claims trailing garbage", token_with(claims_json(kNow + 60) + "x"), false},
        {"a claim given twice", token_with(R"({"svc":"terminal","exp":1700000060,"sid":"sess-1","jti":"a","sid":"x"})"),
         false},
        {"signed with another secret", sign(kHeader, claims_b64, "another secret"), false},
        {"signature altered", flipped_sig, false},
        {"signature truncated", good.substr(0, good.size() - 2), false},
        {"signature non-zero trailing bits", loose_bits, false},
        {"signature padded", good + "=", false},
        {"claims padded", sign(kHeader, claims_b64 + "="), false},
        {"claims in the standard alphabet", sign(kHeader, standard_claims), false},
        {"header padded still signed", sign(kHeader + "==", claims_b64), true},  // the header is never decoded
        {"two parts", kHeader + "." + claims_b64, false},
        {"four parts", good + "." + sig, false},
        {"one part", sig, false},
        {"empty", "", false},
        {"only dots", "..", false},
        {"invalid UTF-8", sign("\xff\xfe", claims_b64), false},
    };
    for (const auto& r : rows) {
        // A fresh verifier per row is necessary: many rows carry the id "id-1", and a shared one
        // would refuse all valid rows after the first as replays.
        auto v = verifier_at(kNow);
        EXPECT_EQ(v.verify(bytes(r.sid), bytes(r.token)), r.accepted) << r.name;
    }
}

TEST(CapToken, TheKeyIsDerivedFromTheAgentSecret) {
    const std::string token = token_with(claims_json(kNow + 60));
    auto other = HmacCapVerifier::from_agent_secret("a different secret", [] { return kNow; });
    EXPECT_FALSE(other.verify(bytes("sess-1"), bytes(token)));
    std::array<std::uint8_t, 32> key{};
    // Compares the derivation under test with the one written out in this file, so a change to the
    // label, salt or output length on one side alone shows up here.
    ASSERT_TRUE(derive_token_key(kSecret, key));
    EXPECT_EQ(key, cloud_key(kSecret));
}

// A key that anyone can compute, or none at all, admits no one.
TEST(CapToken, WithoutAKeyEveryTokenIsRefused) {
    // Reports failure without writing to the key at all.
    auto failing = [](std::string_view, TokenKey) { return false; };
    // Fails after writing what it could, as a derivation broken halfway might.
    auto failing_late = [](std::string_view secret, TokenKey key) {
        derive_token_key(secret, key);
        return false;
    };
    struct Row {
        const char* name;
        std::string_view secret;
        HmacCapVerifier::KeyDerivation derive;
    };
    const Row rows[] = {
        {"empty agent secret", "", derive_token_key},
        {"derivation fails", kSecret, failing},
        {"derivation fails late", kSecret, failing_late},
    };
    const std::string claims = claims_part(claims_json(kNow + 60));
    const std::array<std::uint8_t, 32> zero_key{};
    // Each token matches a key that a verifier might wrongly fall back on. The first would pass if
    // the output of `failing_late` were used despite its false result, the second if an empty
    // secret were accepted, and the third if an untouched zeroed buffer served as the key.
    const std::string tokens[] = {
        sign(kHeader, claims),      // the agent secret's key
        sign(kHeader, claims, ""),  // the empty secret's key
        sign_with_key(zero_key, kHeader, claims),
    };
    for (const auto& r : rows) {
        for (const auto& t : tokens) {
            // All nine combinations of row and token get their own verifier, so the zero count
            // below refers to this one attempt.
            auto v = HmacCapVerifier::from_agent_secret(
                r.secret, [] { return kNow; }, r.derive);
            EXPECT_FALSE(v.verify(bytes("sess-1"), bytes(t))) << r.name;
            EXPECT_EQ(v.remembered(), 0u) << r.name;
        }
    }
}

TEST(CapToken, ExpiredTokenIdsAreForgottenAtTheNextAcceptedUse) {
    std::int64_t now = kNow;
    // Captures `now` by reference, so assigning to it in the loop below moves the verifier's
    // clock.
    auto v = HmacCapVerifier::from_agent_secret(kSecret, [&] { return now; });
    const std::int64_t exps[] = {kNow + 1,  kNow + 5,   kNow + 5,
                                 kNow + 10, kNow + 100, std::numeric_limits<std::int64_t>::max()};
    int id = 0;
    // Takes the next number as the id on each call, so no token made here is a replay. The six
    // initial tokens get id-0 to id-5, which makes id-5 the one with the largest `exp`.
    auto accept = [&](std::int64_t exp) {
        const std::string jti = "id-" + std::to_string(id++);
        return v.verify(bytes("sess-1"), bytes(token_with(claims_json(exp, "sess-1", jti))));
    };
    for (const auto exp : exps) ASSERT_TRUE(accept(exp));
    EXPECT_EQ(v.remembered(), 6u);

    struct Step {
        std::int64_t now;
        std::size_t remembered;  // after one more token, valid for one second, is accepted
    };
    // Ids whose `exp` is at or below now are dropped, then the new one is added. At kNow + 1 that
    // is 6 - 1 + 1 = 6, the new one expiring at kNow + 2. At kNow + 5 the two at that time and the
    // kNow + 2 one go: 6 - 3 + 1 = 4. At kNow + 7 only the kNow + 6 one goes: 4 - 1 + 1 = 4. At
    // kNow + 100 those for kNow + 8, kNow + 10 and kNow + 100 go: 4 - 3 + 1 = 2.
    const Step steps[] = {
        {kNow + 1, 6},    // kNow + 1 goes, the new one comes
        {kNow + 5, 4},    // both kNow + 5 and the previous new one go
        {kNow + 7, 4},    // nothing but the previous new one
        {kNow + 100, 2},  // only the largest exp stays
    };
    for (const auto& s : steps) {
        now = s.now;
        // A refused token forgets nothing.
        const std::size_t before = v.remembered();
        // Apart from the session id this token is acceptable, so it reaches a refusal without
        // being spent, and the clean-up of expired ids must not run for it.
        EXPECT_FALSE(v.verify(bytes("wrong session"), bytes(token_with(claims_json(now + 1, "sess-1", "x")))));
        EXPECT_EQ(v.remembered(), before);
        ASSERT_TRUE(accept(now + 1));
        EXPECT_EQ(v.remembered(), s.remembered) << "at " << s.now - kNow;
    }
    // The token that never expires is still a replay.
    EXPECT_FALSE(v.verify(bytes("sess-1"), bytes(token_with(claims_json(kNow + 200, "sess-1", "id-5")))));
}

TEST(CapToken, EachTokenIdIsAcceptedOnceUntilItExpires) {
    std::atomic<std::int64_t> now{kNow};
    auto v = HmacCapVerifier::from_agent_secret(kSecret, [&] { return now.load(); });

    const std::string t1 = token_with(claims_json(kNow + 10, "sess-1", "A"));
    EXPECT_TRUE(v.verify(bytes("sess-1"), bytes(t1)));
    EXPECT_FALSE(v.verify(bytes("sess-1"), bytes(t1))) << "replay";
    // Another token with the same id, even for another session, is a replay too.
    EXPECT_FALSE(v.verify(bytes("sess-2"), bytes(token_with(claims_json(kNow + 50, "sess-2", "A")))));

    // A refused token is not remembered.
    const std::string t2 = token_with(claims_json(kNow + 10, "sess-1", "B"));
    // Refused because of the session id only. If the id were recorded before that check, the
    // correct use on the next line would fail as a replay.
    EXPECT_FALSE(v.verify(bytes("wrong"), bytes(t2)));
    EXPECT_TRUE(v.verify(bytes("sess-1"), bytes(t2)));

    // Once "A" has expired its id is forgotten.
    now = kNow + 10;
    // The first token expired at exactly kNow + 10, and its id is free again in that same second.
    // The two bounds agree: a token stops being valid at the moment its id is forgotten, so it
    // cannot be replayed in between.
    EXPECT_TRUE(v.verify(bytes("sess-3"), bytes(token_with(claims_json(kNow + 40, "sess-3", "A")))));

    EXPECT_EQ(v.identity_of(bytes(t1)), std::nullopt);
}

// Eight threads show one token to one verifier. Looking up the id and recording it have to be a
// single step under concurrency: if they were separate, two threads could both find the id absent
// and both be admitted.
TEST(CapToken, ConcurrentUsesOfOneTokenAdmitOne) {
    auto v = verifier_at(kNow);
    const std::string token = token_with(claims_json(kNow + 60));
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (v.verify(bytes("sess-1"), bytes(token))) ++admitted;
        });
    }
    // The threads hold references to `v`, `token` and `admitted`, so they must finish before the
    // count is read and before those locals are destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
}

TEST(CapToken, NowUnixFollowsTheWallClock) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto now = now_unix();
    EXPECT_GE(now, before);
    // The extra second covers a clock tick between the two readings, since both are cut to whole
    // seconds.
    EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace velmora::parts::terminal_cap
