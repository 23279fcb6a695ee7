#pragma once
// The progress stream of an image pull: JSON values, one per line. A line
// with an error message ends the pull.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::deploy::docker {

// The error message of one progress line: "errorDetail"."message" when that
// is a string, else "error" when that is a string. None for any other line,
// blank lines and lines that are not JSON included.
std::optional<std::string> progress_line_error(std::string_view line);

// Cuts a progress stream that arrives in pieces into lines (LF, with a CR
// before it dropped) and returns the first error message. A line longer than
// kMaxLine is skipped to its end without being kept: a progress bar redrawn
// with CR and never ended must not fill memory, and no error line is that long.
class ProgressLines {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    std::optional<std::string> feed(std::string_view bytes);
    // The end of the stream: a last line without LF counts too.
    std::optional<std::string> finish();

private:
    std::string pending_;
    bool skipping_ = false;  // inside a line longer than kMaxLine
};

}  // namespace velmora::parts::deploy::docker
