#pragma once
// Text from the wire placed into a log line: control characters escaped, so
// that a value can neither end the line nor forge another.

#include "common/printable.hpp"

namespace velmora::parts::tunnel {

using common::printable;

}  // namespace velmora::parts::tunnel
