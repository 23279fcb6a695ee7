/*
 * Parses the log level filter once and keeps it in a function-local static.
 */
#include "parts/constants.hpp"

#include <cstdlib>

namespace velmora::parts::constants {

log::Level LOG_FILTER_LEVEL() {
    static const log::Level level = log::parse_level(std::getenv("LOG_FILTER_LEVEL"));
    return level;
}

}  // namespace velmora::parts::constants
