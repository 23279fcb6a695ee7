/*
 * Turns chunks of a log body, cut at arbitrary points, into whole frames or lines. Each chunk is
 * appended to the pending bytes, completed items go to the caller's vector, and the incomplete
 * rest waits for the next chunk. After the last chunk the caller has to finish the stream, which
 * settles what is left over.
 */
#include "parts/deploy/docker/log_decoder.hpp"

#include <fmt/format.h>

namespace velmora::parts::deploy::docker {
namespace {

constexpr std::size_t kHeader = 8;

}  // namespace

DockerResult<void> LogDecoder::feed(std::string_view bytes, std::vector<LogOutput>& out) {
    pending_.append(bytes);
    if (multiplexed_) return decode_frames(out);
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = pending_.find('\n', start);
        const std::size_t end = nl == std::string::npos ? pending_.size() : nl + 1;
        // The length counts the newline. Of 40000 bytes without one, two pieces of 16384 go out
        // and 7232 bytes stay pending.
        if (end - start > kMaxRawLine) {
            out.push_back({LogSource::Console, pending_.substr(start, kMaxRawLine)});
            start += kMaxRawLine;
        } else if (nl != std::string::npos) {
            out.push_back({LogSource::Console, pending_.substr(start, end - start)});
            start = end;
        } else {
            break;
        }
    }
    pending_.erase(0, start);
    return {};
}

DockerResult<void> LogDecoder::decode_frames(std::vector<LogOutput>& out) {
    std::size_t pos = 0;
    while (pending_.size() - pos >= kHeader) {
        const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
        if (h[0] > 3 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
            pending_.clear();
            return docker_fail(DockerError::Kind::InvalidData, "Invalid frame header in the Docker log stream");
        }
        // Each of the upper bytes is widened before its shift; size bytes 0, 0, 1, 44 give 256 +
        // 44 = 300.
        const std::size_t size = std::size_t{h[4]} << 24 | std::size_t{h[5]} << 16 | std::size_t{h[6]} << 8 | h[7];
        // Checked before the payload is awaited, so a huge announced size cannot make the buffer
        // grow towards it.
        if (size > kMaxFrame) {
            pending_.clear();
            return docker_fail(DockerError::Kind::InvalidData,
                               fmt::format("Docker log frame of {} bytes exceeds the limit", size));
        }
        // The header stays pending with its partial payload and is read again when more bytes
        // arrive.
        if (pending_.size() - pos - kHeader < size) break;
        std::string payload = pending_.substr(pos + kHeader, size);
        const unsigned char type = h[0];
        pos += kHeader + size;
        if (type == 3) {  // the daemon reports an error inside the stream
            // Frames decoded earlier in this call are already in `out`, so output can come
            // together with the error.
            pending_.clear();
            return docker_fail(DockerError::Kind::Stream, std::move(payload));
        }
        out.push_back({type == 0   ? LogSource::StdIn
                       : type == 1 ? LogSource::StdOut
                                   : LogSource::StdErr,
                       std::move(payload)});
    }
    pending_.erase(0, pos);
    return {};
}

DockerResult<void> LogDecoder::finish(std::vector<LogOutput>& out) {
    if (pending_.empty()) return {};
    if (multiplexed_) {
        pending_.clear();
        return docker_fail(DockerError::Kind::InvalidData, "The Docker log stream ended inside a frame");
    }
    out.push_back({LogSource::Console, std::move(pending_)});
    // A moved-from string has an unspecified value, hence the explicit clear.
    pending_.clear();
    return {};
}

}  // namespace velmora::parts::deploy::docker
