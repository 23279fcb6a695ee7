/*
 * Turns error codes into text and ends the process on a fatal error. coded joins the results of
 * code and message, both derived from the enumerator alone, so they can be called from any thread.
 * fatal_error is separate from the catalogue: it takes ready text, and a process-wide flag lets
 * only one thread log and exit.
 */
#include "parts/errors.hpp"

#include "common/log.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace velmora::parts::errors {
namespace {
constexpr log::Target kLog{"velmora::parts::errors"};
}

// The views point to string literals and stay valid for the life of the process. The switch has no
// default, so compilers that check switches over enumerations can warn about an enumerator without
// a text. The empty text after it answers a value cast from outside the enumeration.
std::string_view message(ErrorCode c) {
    switch (c) {
        case ErrorCode::InvalidCredentials:
            return "The provided agent ID and secret are not correct.";
        case ErrorCode::UnknownAuthenticationError:
            return "Unhandled/unknown authentication error.";
        case ErrorCode::UnsupportedArchitecture:
            return "The architecture is compatible to run the binary but not compatible to proceed with Quorvan.";
        case ErrorCode::UnsupportedOperatingSystem:
            return "The operating system is compatible to run the binary but not compatible to proceed with "
                   "Quorvan.";
        case ErrorCode::OperatingSystemUndetected:
            return "Could not detect the operating system.";
        case ErrorCode::ConfigMalformedOrMissing:
            return "The configuration YAML file is malformed or missing.";
        case ErrorCode::ConfigMissingAgentId:
            return "The configuration YAML file is missing the agent ID key.";
        case ErrorCode::ConfigMissingAgentSecret:
            return "The configuration YAML file is missing the Agent secret key.";
        case ErrorCode::RelayChangeNotifyFailed:
            return "Cannot notify the server that changes have been made locally related to the implementation of "
                   "relay configurations";
        case ErrorCode::LocalStateNotifyFailed:
            return "Cannot notify the server of the local system state.";
        case ErrorCode::WireguardDownFailed:
            return "Could not bring down the Wireguard interface.";
        case ErrorCode::WireguardUpFailed:
            return "Could not bring up the Wireguard interface.";
        case ErrorCode::InterfaceCheckFailed:
            return "Could not check if the interface in question existed.";
        case ErrorCode::WireguardConfigRequestFailed:
            return "Could not make successful API request to get latest Wireguard config.";
        case ErrorCode::InvalidJsonResponse:
            return "Could not decode response as valid JSON.";
    }
    return "";
}

// The number comes from the enumerator's value, not its place in the list, which has gaps at 1 and
// 6. InvalidJsonResponse is 16 and gives "QRV-E10016", so renumbering an enumerator changes its
// published code.
std::string code(ErrorCode c) { return fmt::format("QRV-E{}", 10000 + static_cast<int>(c)); }

std::string coded(ErrorCode c) { return fmt::format("{} - {}", code(c), message(c)); }

void fatal_error(std::string_view msg) {
    // test_and_set returns the old value, so exactly one caller sees false and goes on to log. The
    // flag is never cleared.
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set()) {
        // Another thread is already ending the process: wait for the end.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    kLog.error("Error: {}", msg);
    // std::_Exit runs no exit handlers and need not flush buffers, so the message has to be
    // flushed before it.
    log::flush();
    // No static destructors while other threads still run.
    std::_Exit(1);
}

}  // namespace velmora::parts::errors
