/*
 * Runs one table of byte strings through both the UTF-8 check and the lossy decoder, which puts
 * U+FFFD in place of bytes it cannot decode.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidationAndLossyDecoding) {
    const std::string R = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes in as many hex digits as follow, so the b
    // after \xFF would become part of it. The string with a zero byte states its length for a
    // similar reason: it would otherwise end there.
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii\n", true, "plain ascii\n"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},                  // overlong "/"
        {"\xED\xA0\x80", false, R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", false, R},                      // truncated: one maximal subpart
        {"\xF0\x9F\x98"
         "x",
         false, R + "x"},
        {"x\x80\x80y", false, "x" + R + R + "y"},  // stray continuation bytes
        {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) {
        // Prints the bytes in escaped form, since they may not be readable text.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace velmora::common
