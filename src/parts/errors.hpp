#pragma once
// The catalogue of coded error messages and the agent's one way to end itself.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmora::parts::errors {

// Each value is the message's index in the catalogue; its code is 10000 + index.
enum class ErrorCode : int {
    InvalidCredentials = 0,
    UnknownAuthenticationError = 2,
    UnsupportedArchitecture = 3,
    UnsupportedOperatingSystem = 4,
    OperatingSystemUndetected = 5,
    ConfigMalformedOrMissing = 7,
    ConfigMissingAgentId = 8,
    ConfigMissingAgentSecret = 9,
    RelayChangeNotifyFailed = 10,
    LocalStateNotifyFailed = 11,
    WireguardDownFailed = 12,
    WireguardUpFailed = 13,
    InterfaceCheckFailed = 14,
    WireguardConfigRequestFailed = 15,
    InvalidJsonResponse = 16,
};

// The catalogue message (the code's display form).
std::string_view message(ErrorCode c);
// "QRV-E" followed by 10000 + index, e.g. "QRV-E10002".
std::string code(ErrorCode c);
// "{code} - {message}".
std::string coded(ErrorCode c);

// Logs "Error: {message}" at error level and ends the process with status 1
// at once, from any thread. Never returns.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace velmora::parts::errors

template <>
struct fmt::formatter<velmora::parts::errors::ErrorCode> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(velmora::parts::errors::ErrorCode c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora::parts::errors::message(c), ctx);
    }
};
