#pragma once
// Outside text placed into a log line (wire values, host tools' output):
// control characters escaped, so that it can neither end the line nor forge
// another.

#include <string>
#include <string_view>

namespace velmora::common {

// `text` with C0 controls and DEL as \xNN (\n, \r and \t by name) and the C1
// controls of UTF-8 (U+0080 to U+009F) as \u00NN; everything else as it is.
std::string printable(std::string_view text);

}  // namespace velmora::common
