#pragma once
// The progress stream of an image pull: JSON values, one per line. A line
// with an error message ends the pull.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::deploy::docker {

// The error message of one progress line: "errorDetail"."message" when that
// is a string, else "error" when that is a string. None for any other line,
// blank lines and lines that are not JSON included.
std::optional<std::string> progress_line_error(std::string_view line);

// Cuts a progress stream that arrives in pieces into lines (LF, with a CR
// before it dropped) and returns the first error message.
class ProgressLines {
public:
    std::optional<std::string> feed(std::string_view bytes);
    // The end of the stream: a last line without LF counts too.
    std::optional<std::string> finish();

private:
    std::string pending_;
};

}  // namespace velmora::parts::deploy::docker
