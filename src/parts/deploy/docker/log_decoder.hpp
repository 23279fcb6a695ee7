#pragma once
// Decodes the body of a container-log request. A container without a
// terminal sends a multiplexed stream: frames of an 8-byte header (stream
// type, three zero bytes, big-endian payload size) and the payload. A
// container with a terminal sends its raw output, which is cut into lines
// (a line longer than kMaxRawLine into pieces of that size).

#include "parts/deploy/docker/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::deploy::docker {

enum class LogSource {
    StdIn,
    StdOut,
    StdErr,
    Console,  // raw output of a container with a terminal
};

struct LogOutput {
    LogSource source = LogSource::StdOut;
    std::string bytes;  // one frame's payload, or one raw line with its newline

    bool operator==(const LogOutput&) const = default;
};

class LogDecoder {
public:
    // The largest frame accepted; the daemon's log frames are far smaller.
    static constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
    // The longest raw line held back while its newline is awaited; a longer
    // one is handed out in pieces of this size (as Docker's own log drivers
    // split long lines), so a terminal that never prints a newline cannot
    // grow the buffer.
    static constexpr std::size_t kMaxRawLine = 16 * 1024;

    explicit LogDecoder(bool multiplexed) : multiplexed_(multiplexed) {}

    // Decodes what `bytes` completes and appends it to `out`. A malformed
    // frame header, or an error frame of the daemon, is an error; the decoder
    // is not usable after it.
    DockerResult<void> feed(std::string_view bytes, std::vector<LogOutput>& out);
    // The end of the stream: a last raw line without newline is emitted; a
    // frame cut short is an error.
    DockerResult<void> finish(std::vector<LogOutput>& out);

private:
    DockerResult<void> decode_frames(std::vector<LogOutput>& out);

    bool multiplexed_;
    std::string pending_;
};

}  // namespace velmora::parts::deploy::docker
