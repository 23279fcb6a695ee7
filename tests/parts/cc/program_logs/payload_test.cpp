/*
 * Checks how a log line and its time become a channel message: a JSON object whose one field holds
 * Base64 of an inner JSON text with the body and the time in nanoseconds. The frame built directly
 * from a line must equal the text of that payload. A time that cannot be parsed gives an error.
 */
#include "parts/cc/program_logs/payload.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::cc::program_logs {
namespace {

// Decodes the inner text and checks that the outer object has no other field. Text that is not
// valid Base64 fails the test and gives an empty string.
std::string inner_text(const common::json::Json& payload) {
    EXPECT_EQ(payload.size(), 1u);
    const auto text =
        common::base64::decode_to_string(payload.at("payload").get<std::string>(), common::base64::kStandard);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

TEST(LogPayload, WrapsBodyAndTimeInBase64Json) {
    struct Case {
        const char* message;
        const char* timestamp;
        const char* inner;
    };
    // Offsets are taken into account: 05:21:26+01:00 is 04:21:26 in UTC. One nanosecond before the
    // epoch gives -1.
    const Case cases[] = {
        {"hello\n", "2026-12-17T04:21:26.451404484Z", R"({"body":"hello\n","createdAt":1797481286451404484})"},
        {"a \"q\" \\ b", "2026-12-17T05:21:26+01:00", R"({"body":"a \"q\" \\ b","createdAt":1797481286000000000})"},
        {"", "1969-12-31T23:59:59.999999999Z", R"({"body":"","createdAt":-1})"},
        // Outside what 64 bits of nanoseconds hold.
        {"late", "2300-01-01T00:00:00Z", R"({"body":"late","createdAt":null})"},
        {"\xC3\xA9t\xC3\xA9", "1970-01-01T00:00:01Z", "{\"body\":\"\xC3\xA9t\xC3\xA9\",\"createdAt\":1000000000}"},
    };
    for (const auto& c : cases) {
        const auto payload = create_payload(c.message, c.timestamp);
        ASSERT_TRUE(payload) << c.timestamp;
        EXPECT_EQ(inner_text(*payload), c.inner);
    }
    // The frame on the channel is the object itself as compact text.
    EXPECT_EQ(create_payload("x", "1970-01-01T00:00:00Z")->dump(),
              R"({"payload":"eyJib2R5IjoieCIsImNyZWF0ZWRBdCI6MH0="})");
}

// The frame that log streaming builds straight from a line is the payload's
// JSON text, whatever the line holds: escapes, control characters, UTF-8.
TEST(LogPayload, TheLineFrameIsThePayloadAsText) {
    const auto at = common::parse_rfc3339("2026-12-17T04:21:26.451404484Z");
    ASSERT_TRUE(at);
    // The string with a NUL needs its length of 11 given, or it would end after "nul".
    const std::string messages[] = {
        "plain\n",        "tab\tquote\"back\\slash/",     std::string("nul\0bell\x07\x1f\x7f", 11),
        "\b\f\r",         "caf\xC3\xA9 \xF0\x9F\x98\x80", "",
        "not UTF-8 \xFF",
    };
    for (const auto& message : messages) {
        const auto payload = create_payload(message, "2026-12-17T04:21:26.451404484Z");
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload_frame(message, *at), common::json::to_text(*payload)) << testing::PrintToString(message);
    }
}

TEST(LogPayload, RefusesATimestampThatIsNotRfc3339) {
    // The text lacks both the seconds and the offset that RFC 3339 requires.
    const auto payload = create_payload("x", "2026-12-17 04:21");
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "Failed to parse timestamp");
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs
