#pragma once
// How long a test waits for an operation it runs to completion before it
// fails with a message, well before ctest's own time-out ends the process.

#include <chrono>
#include <stdexcept>
#include <string>

namespace velmora::test {

inline constexpr std::chrono::steady_clock::duration kRunDeadline = std::chrono::seconds(60);

// The exception of an operation that passed its deadline.
inline std::runtime_error deadline_passed(const char* who, std::chrono::steady_clock::duration deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
    return std::runtime_error(std::string(who) + ": the operation did not finish within " + std::to_string(ms) + " ms");
}

}  // namespace velmora::test
