/*
 * Checks the base64 codec against known vectors, refused inputs and seeded random bytes. Encoding
 * is compared as exact text. Decoding returns a result that holds either the bytes or an error
 * whose message names the length or the offending byte and its offset. The flavours differ in
 * alphabet and in padding, so the cases are run per flavour.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora::common::base64 {
namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, b64] : cases) {
        EXPECT_EQ(encode(plain, kStandard), b64);
        EXPECT_EQ(decode_to_string(b64, kStandard).value(), plain);
        // Without padding find returns npos, and substr then keeps the whole text, so "Zm9v" stays
        // as it is while "Zg==" becomes "Zg".
        std::string unpadded = b64.substr(0, b64.find('='));
        EXPECT_EQ(encode(plain, kUrlSafeNoPad), unpadded);
        EXPECT_EQ(decode_to_string(unpadded, kUrlSafeNoPad).value(), plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyIn62And63) {
    // In groups of six bits these bytes are 62, 63, 62, 63, so the text consists of the two
    // differing characters alone.
    const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(encode(bytes, kStandard), "+/+/");
    EXPECT_EQ(encode(bytes, kUrlSafeNoPad), "-_-_");
    EXPECT_EQ(encode(std::vector<std::uint8_t>{0xFB, 0xFF}, kUrlSafe), "-_8=");
    EXPECT_EQ(decode("-_-_", kUrlSafeNoPad).value(), bytes);
    EXPECT_EQ(decode("+/+/", kStandard).value(), bytes);
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
    struct Row {
        const char* text;
        Flavour flavour;
        const char* error;
    };
    // The length is checked before the characters, so "Zm 9v" reports length 5 and not the space.
    // "Zh==" fails because its two characters carry 12 bits for one byte, and the 4 left over must
    // be zero: h is 33, binary 100001, which leaves 0001.
    const Row rows[] = {
        {"Zg", kStandard, "invalid length 2"},   // padding missing
        {"Zg=", kStandard, "invalid length 3"},  // padding short
        {"Zm8==", kStandard, "invalid length 5"},
        {"Zh==", kStandard, "non-zero trailing bits at offset 1"},  // "Zg==" is canonical
        {"Zm9=", kStandard, "non-zero trailing bits at offset 2"},
        {"Z===", kStandard, "invalid byte 61 at offset 1"},
        {"====", kStandard, "invalid byte 61 at offset 0"},
        {"Zg==Zg==", kStandard, "invalid byte 61 at offset 2"},  // padding in the middle
        {"Zm 9v", kStandard, "invalid length 5"},
        {"Zm\n9v", kStandard, "invalid length 5"},
        {"Zm9v\n", kStandard, "invalid length 5"},
        {"Zm9 ", kStandard, "invalid byte 32 at offset 3"},
        {"-_-_", kStandard, "invalid byte 45 at offset 0"},  // other alphabet
        {"+/+/", kUrlSafeNoPad, "invalid byte 43 at offset 0"},
        {"Zg==", kUrlSafeNoPad, "invalid byte 61 at offset 2"},  // padding where none belongs
        {"Zg=", kUrlSafeNoPad, "invalid byte 61 at offset 2"},
        {"Zh", kUrlSafeNoPad, "non-zero trailing bits at offset 1"},
        {"Zm9vY", kUrlSafeNoPad, "invalid length 5"},
        {"Zm8", kUrlSafe, "invalid length 3"},  // padded flavour needs it
        {"\xC3\xA9\x41\x41", kStandard, "invalid byte 195 at offset 0"},
    };
    for (const auto& r : rows) {
        auto d = decode(r.text, r.flavour);
        ASSERT_FALSE(d) << r.text;
        EXPECT_EQ(d.error().message, r.error) << r.text;
    }
}

TEST(Base64, EveryLengthRoundTripsInEveryFlavour) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (Flavour f : {kStandard, kUrlSafeNoPad, kUrlSafe}) {
            const std::string text = encode(bytes, f);
            // For n = 4 the padded size is 6 / 3 * 4 = 8 and the unpadded one 18 / 3 = 6.
            EXPECT_EQ(text.size(), f.padded ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
            auto back = decode(text, f);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, bytes);
        }
    }
}

}  // namespace
}  // namespace velmora::common::base64
