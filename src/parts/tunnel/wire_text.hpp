#pragma once
// Text from the wire placed into a log line: control characters escaped, so
// that a value can neither end the line nor forge another.

#include <string>
#include <string_view>

namespace velmora::parts::tunnel {

// `text` with C0 controls and DEL as \xNN (\n, \r and \t by name) and the C1
// controls of UTF-8 (U+0080 to U+009F) as \u00NN; everything else as it is.
std::string printable(std::string_view text);

}  // namespace velmora::parts::tunnel
