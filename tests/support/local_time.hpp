#pragma once
// Time zones for tests of what the agent does at a given local time.

#include <fmt/format.h>

#include <ctime>
#include <string>

namespace velmora::test {

// A POSIX TZ value under which the wall clock reads hour:minute:second now
// (on whatever date that gives). The clock runs on: use it at once.
inline std::string tz_reading(int hour, int minute, int second) {
    constexpr long kDay = 86400;
    const long utc = static_cast<long>(std::time(nullptr)) % kDay;
    // local = UTC + ahead; POSIX writes the offset the other way round.
    long ahead = ((hour * 3600L + minute * 60L + second - utc) % kDay + kDay) % kDay;
    char sign = '-';
    if (ahead > kDay / 2) {
        ahead = kDay - ahead;
        sign = '+';
    }
    return fmt::format("WGT{}{:02}:{:02}:{:02}", sign, ahead / 3600, ahead / 60 % 60, ahead % 60);
}

}  // namespace velmora::test
