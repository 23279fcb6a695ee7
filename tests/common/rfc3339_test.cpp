/*
 * Checks the conversions between RFC 3339 text and a UtcInstant, which holds whole seconds since
 * 1970 and nanoseconds that count forward from that second. A time before 1970 therefore has
 * negative seconds and a fraction that is still zero or more, and several expected values rest on
 * this. The parser is tried with good and bad text, the formatter with several fraction widths and
 * offsets, and the unix counts at the edges of their 64-bit range.
 */
#include "common/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

TEST(Rfc3339, ParsesAnyOffsetToUtc) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    // The offset is subtracted to reach UTC: 10:15:02+02:00 and 02:45:02-05:30 are both 08:15:02Z,
    // so these rows share one count of seconds.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1970-01-01T00:01:00Z", 60, 0},
        {"2026-03-01T08:15:02Z", 1772352902, 0},
        {"2026-03-01T10:15:02+02:00", 1772352902, 0},
        {"2026-03-01T02:45:02-05:30", 1772352902, 0},
        {"2026-03-01t08:15:02z", 1772352902, 0},
        {"2026-03-01 08:15:02Z", 1772352902, 0},
        // Docker's own form: nine fraction digits.
        {"2026-12-17T04:21:26.451404484Z", 1797481286, 451404484},
        {"1970-01-01T00:00:00.5Z", 0, 500000000},
        // Digits past the ninth are dropped, not rounded.
        {"1970-01-01T00:00:00.1234567899Z", 0, 123456789},
        {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
        {"0000-01-01T00:00:00Z", -62167219200, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        // A leap second is the first instant of the next second.
        {"2016-12-31T23:59:60Z", 1483228800, 0},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339(c.text);
        // Stops the test here on a refused text, since the lines below read through the result.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->seconds, c.seconds) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
    }
}

TEST(Rfc3339, RefusesWhatIsNotRfc3339) {
    for (const char* text :
         {"", "2026-03-01", "2026-03-01T08:15:02", "2026-03-01T08:15:02+0200", "2026-03-01T08:15:02.Z",
          "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z", "2026-03-01T08:15:61Z", "2026-02-30T00:00:00Z",
          "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-03-01T08:15:02Zjunk",
          "2026-03-01T08:15:02+24:00", "26-03-01T08:15:02Z", "2026/03/01T08:15:02Z", "2026-03-01X08:15:02Z",
          "+026-03-01T08:15:02Z"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

TEST(Rfc3339, FormatsToTheNanosecond) {
    // The same instant as in the parse table, so both directions are held to one number.
    const UtcInstant t{1772352902, 0};
    EXPECT_EQ(format_rfc3339(t), "2026-03-01T08:15:02+00:00");
    EXPECT_EQ(format_rfc3339(t, {Fraction::Auto, 0, true}), "2026-03-01T08:15:02Z");
    // The offset is in minutes: 120 gives +02:00 and -330 gives -05:30. The last option asks for Z
    // and shows only at offset zero.
    EXPECT_EQ(format_rfc3339(t, {Fraction::Auto, 120, false}), "2026-03-01T10:15:02+02:00");
    EXPECT_EQ(format_rfc3339(t, {Fraction::Auto, -330, true}), "2026-03-01T02:45:02-05:30");
    // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
    EXPECT_EQ(format_rfc3339({0, 500000000}), "1970-01-01T00:00:00.500+00:00");
    EXPECT_EQ(format_rfc3339({0, 123456000}), "1970-01-01T00:00:00.123456+00:00");
    EXPECT_EQ(format_rfc3339({0, 1}), "1970-01-01T00:00:00.000000001+00:00");
    EXPECT_EQ(format_rfc3339({-1, 999999999}, {Fraction::Nanos, 0, true}), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(format_rfc3339({0, 987654321}, {Fraction::Seconds, 0, true}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339({0, 987654321}, {Fraction::Millis, 0, true}), "1970-01-01T00:00:00.987Z");
    EXPECT_EQ(format_rfc3339({0, 987654321}, {Fraction::Micros, 0, true}), "1970-01-01T00:00:00.987654Z");
    // Round trip through a parse.
    const auto back = parse_rfc3339(format_rfc3339({1797481286, 451404484}, {Fraction::Auto, -90, false}));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (UtcInstant{1797481286, 451404484}));
}

TEST(Rfc3339, UnixCounts) {
    EXPECT_EQ(unix_micros({60, 0}), 60'000'000);
    // The instant is one nanosecond before 1970, so cutting towards zero would give 0 instead of
    // -1.
    EXPECT_EQ(unix_micros({-1, 999'999'999}), -1);  // rounded towards the past
    EXPECT_EQ(from_unix_micros(-1), (UtcInstant{-1, 999'999'000}));
    EXPECT_EQ(from_unix_micros(1'500'000), (UtcInstant{1, 500'000'000}));
    // Integer division cuts towards zero and leaves a negative remainder here, so the second that
    // contains this instant is one lower than the quotient.
    EXPECT_EQ(from_unix_micros(INT64_MIN).seconds, INT64_MIN / 1'000'000 - 1);
    EXPECT_EQ(unix_nanos({1, 5}), 1'000'000'005);
    // 2262-04-11T23:47:16.854775807Z is the last nanosecond that fits.
    EXPECT_EQ(unix_nanos(*parse_rfc3339("2262-04-11T23:47:16.854775807Z")), INT64_MAX);
    EXPECT_FALSE(unix_nanos(*parse_rfc3339("2262-04-11T23:47:16.854775808Z")));
    // One nanosecond below INT64_MIN, the mirror of the case above; the result is empty rather
    // than wrapped round.
    EXPECT_FALSE(unix_nanos(*parse_rfc3339("1677-09-21T00:12:43.145224191Z")));
    const auto now = utc_now();
    EXPECT_LT(now.nanos, 1'000'000'000u);
    EXPECT_GT(now.seconds, 1'700'000'000);
}

}  // namespace
}  // namespace velmora::common
