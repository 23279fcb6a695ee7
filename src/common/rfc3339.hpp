#pragma once
// RFC 3339 date-times: parsing with any offset, formatting to the nanosecond.
// Instants are whole seconds since the Unix epoch plus nanoseconds, so that
// every year from 0000 to 9999 fits (nanoseconds in 64 bits would not).

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::common {

struct UtcInstant {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, negative before it
    std::uint32_t nanos = 0;   // 0 to 999,999,999 within that second

    auto operator<=>(const UtcInstant&) const = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and converts it to
// UTC. "t", "z" and a space in place of "T" are accepted; fraction digits
// beyond the ninth are dropped. A leap second (:60) counts as the first
// instant of the next second. None for anything else, including impossible
// dates (February 30th).
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

enum class Fraction {
    Auto,     // none when zero, else 3, 6 or 9 digits: the fewest that hold it exactly
    Seconds,  // whole seconds, the fraction dropped
    Millis,   // always 3 digits (truncated)
    Micros,   // always 6 digits (truncated)
    Nanos,    // always 9 digits
};

struct Rfc3339Format {
    Fraction fraction = Fraction::Auto;
    int offset_minutes = 0;  // the local offset to write the time in (-1439 to 1439)
    bool z_for_utc = false;  // write "Z" instead of "+00:00" when the offset is 0
};

std::string format_rfc3339(UtcInstant t, Rfc3339Format format = {});

UtcInstant to_utc_instant(std::chrono::system_clock::time_point tp);
UtcInstant utc_now();

// Whole microseconds since the epoch (sub-microsecond digits dropped, so
// rounded towards the past).
std::int64_t unix_micros(UtcInstant t);
// The instant `micros` microseconds after the epoch.
UtcInstant from_unix_micros(std::int64_t micros);
// Nanoseconds since the epoch, or none when that does not fit 64 bits.
std::optional<std::int64_t> unix_nanos(UtcInstant t);

}  // namespace velmora::common
