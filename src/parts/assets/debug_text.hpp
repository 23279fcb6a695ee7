#pragma once
// The debug form of a text in log lines and error texts: in double quotes,
// with quotes, backslashes and control characters escaped, so that a value
// from outside (a container label, a path) can never start a new log line.

#include <string>
#include <string_view>

namespace velmora::parts::assets {

std::string debug_quoted(std::string_view text);

}  // namespace velmora::parts::assets
