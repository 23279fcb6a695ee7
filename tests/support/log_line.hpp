#pragma once
// Checks of the agent's log line format in tests.

#include <cctype>
#include <string_view>

namespace velmora::test {

// True when `ts` is a UTC timestamp to the second: 2026-03-01T08:15:02Z.
inline bool is_utc_timestamp(std::string_view ts) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (ts.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(ts[i])) != 0 : ts[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// True when `line` (without its newline) is "<timestamp> [Quorvan Agent] <level>: <message>".
inline bool is_log_line(std::string_view line, std::string_view level, std::string_view message) {
    if (line.size() < 20 || !is_utc_timestamp(line.substr(0, 20))) return false;
    const std::string_view rest = line.substr(20);
    constexpr std::string_view mid = " [Quorvan Agent] ";
    return rest.starts_with(mid) && rest.substr(mid.size()).starts_with(level) &&
           rest.substr(mid.size() + level.size()) == std::string(": ").append(message);
}

}  // namespace velmora::test
