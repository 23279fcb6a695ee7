#pragma once
// Build constants of the agent.

#include "common/log.hpp"

#include <string_view>

namespace velmora::parts::constants {

inline constexpr std::string_view kAgentVersion = "1.0.25";

// The architecture word the cloud and the update service know the build by,
// fixed by the target the agent is compiled for.
#if defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "amd64";
#else
#error "unsupported target architecture"
#endif

// The level filter from the environment variable "LOG_FILTER_LEVEL", read once
// on first use.
log::Level LOG_FILTER_LEVEL();

}  // namespace velmora::parts::constants
