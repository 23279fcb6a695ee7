/*
 * Converts between RFC 3339 text, clock readings, integer timestamps and UtcInstant. Parsing
 * checks the fixed-position fields first, then the optional fraction and the offset, and subtracts
 * the offset to reach UTC; formatting adds it back before splitting the seconds into date and time
 * of day. Divisions of times before 1970 round downwards, so the nanoseconds always count forward
 * from the whole second.
 */
#include "common/rfc3339.hpp"

#include <fmt/format.h>

#include <utility>

namespace velmora::common {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Checked before any indexing, so callers may pass positions past the end and get none.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Plain division rounds towards zero, which would put the last second before the epoch on day 0.
// Here -1 / 86400 gives -1, so that second is number 86399 of day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// `value` as whole `unit`s (rounded towards minus infinity) and the
// non-negative rest, without overflow at the ends of the range.
std::pair<std::int64_t, std::int64_t> split(std::int64_t value, std::int64_t unit) {
    std::int64_t whole = value / unit;
    std::int64_t rest = value % unit;
    // For -1 with a unit of 1,000,000, the division gives 0 and the remainder -1; this turns them
    // into -1 and 999,999.
    if (rest < 0) {
        whole -= 1;
        rest += unit;
    }
    return {whole, rest};
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
    // 0123456789012345678
    // YYYY-MM-DDTHH:MM:SS
    if (s.size() < 20) return std::nullopt;
    const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    // Second 60 passes in any minute; the sum below carries it over, so 23:59:60 becomes 00:00:00
    // of the next day.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                  chr::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok()) return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The weight of the next digit in nanoseconds: ".25" adds 2 * 100,000,000 and 5 *
        // 10,000,000, giving 250,000,000.
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
            scale /= 10;  // digits past the ninth add 0
            ++pos;
        }
        // A dot needs at least one digit after it.
        if (pos == start) return std::nullopt;
    }

    std::int64_t offset_seconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool negative = s[pos] == '-';
        // Both pairs being present proves that six characters remain, so the step of 6 below
        // cannot pass the end.
        const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_seconds = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Trailing text makes the whole input invalid.
    if (pos != s.size()) return std::nullopt;

    const std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
    const std::int64_t local = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
    // The text gives local time, which is ahead of UTC for a positive offset: 01:00:00+01:00 on
    // 1970-01-01 is 3600 - 3600 = 0.
    return UtcInstant{local - offset_seconds, nanos};
}

std::string format_rfc3339(UtcInstant t, Rfc3339Format f) {
    // Offsets are whole minutes, so only the seconds shift and the nanoseconds stay as they are.
    const std::int64_t local = t.seconds + std::int64_t{f.offset_minutes} * 60;
    const std::int64_t days = floor_div(local, kSecondsPerDay);
    const std::int64_t sod = local - days * kSecondsPerDay;
    const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};

    std::string out;
    const int year = static_cast<int>(ymd.year());
    // The sign is written apart because a width of 4 would count it: year -5 becomes "-0005", not
    // "-005".
    if (year < 0) out += fmt::format("-{:04}", -year);
    else out += fmt::format("{:04}", year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);

    switch (f.fraction) {
        case Fraction::Seconds:
            break;
        case Fraction::Millis:
            out += fmt::format(".{:03}", t.nanos / 1'000'000);
            break;
        case Fraction::Micros:
            out += fmt::format(".{:06}", t.nanos / 1'000);
            break;
        case Fraction::Nanos:
            out += fmt::format(".{:09}", t.nanos);
            break;
        case Fraction::Auto:
            if (t.nanos == 0) break;
            // The coarsest exact unit wins: 250,000,000 gives ".250", 250,000 gives ".000250" and
            // 1,500 gives ".000001500".
            if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
            else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06}", t.nanos / 1'000);
            else out += fmt::format(".{:09}", t.nanos);
            break;
    }

    if (f.offset_minutes == 0 && f.z_for_utc) {
        out += 'Z';
    } else {
        // Split without the sign, so that it is written once, in front: -90 gives "-01:30".
        const int m = f.offset_minutes < 0 ? -f.offset_minutes : f.offset_minutes;
        out += fmt::format("{}{:02}:{:02}", f.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
    return out;
}

UtcInstant to_utc_instant(chr::system_clock::time_point tp) {
    const std::int64_t ns = chr::duration_cast<chr::nanoseconds>(tp.time_since_epoch()).count();
    const auto [secs, rem] = split(ns, 1'000'000'000);
    return UtcInstant{secs, static_cast<std::uint32_t>(rem)};
}

UtcInstant utc_now() { return to_utc_instant(chr::system_clock::now()); }

// Nanoseconds count forward even before the epoch: seconds -1 with 999,999,999 nanos gives
// -1,000,000 + 999,999 = -1.
std::int64_t unix_micros(UtcInstant t) { return t.seconds * 1'000'000 + t.nanos / 1'000; }

UtcInstant from_unix_micros(std::int64_t micros) {
    // The rest lies in 0 to 999,999, so its nanoseconds stay below one second: -1 becomes second
    // -1 with 999,999,000 nanos.
    const auto [secs, rem] = split(micros, 1'000'000);
    return UtcInstant{secs, static_cast<std::uint32_t>(rem * 1'000)};
}

std::optional<std::int64_t> unix_nanos(UtcInstant t) {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(t.seconds, std::int64_t{1'000'000'000}, &ns)) return std::nullopt;
    if (__builtin_add_overflow(ns, std::int64_t{t.nanos}, &ns)) return std::nullopt;
    return ns;
}

}  // namespace velmora::common
