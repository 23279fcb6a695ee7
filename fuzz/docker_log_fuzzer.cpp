// The container-log decoder on arbitrary bytes, in both stream forms, fed in
// pieces cut at points the input chooses (state across feeds is fuzzed too).
// Pieces or one feed, the outcome is the same; multiplexed output re-encodes
// to the bytes it was read from, raw output joins back into them.

#include "fuzz_check.hpp"
#include "parts/deploy/docker/log_decoder.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace velmora::parts::deploy::docker;

namespace {

struct Outcome {
    std::vector<LogOutput> out;
    std::optional<DockerError> error;  // of the feed or of the end
};

Outcome decode(bool multiplexed, std::string_view stream, const std::vector<std::size_t>& cuts) {
    LogDecoder d(multiplexed);
    Outcome o;
    std::size_t pos = 0;
    for (std::size_t cut : cuts) {
        if (auto r = d.feed(stream.substr(pos, cut - pos), o.out); !r) {
            o.error = r.error();
            return o;
        }
        pos = cut;
    }
    if (auto r = d.feed(stream.substr(pos), o.out); !r) {
        o.error = r.error();
        return o;
    }
    if (auto r = d.finish(o.out); !r) o.error = r.error();
    return o;
}

std::string frame_bytes(const LogOutput& o) {
    FUZZ_CHECK(o.source != LogSource::Console);
    FUZZ_CHECK(o.bytes.size() <= LogDecoder::kMaxFrame);
    std::string h(8, '\0');
    h[0] = static_cast<char>(o.source == LogSource::StdIn ? 0 : o.source == LogSource::StdOut ? 1 : 2);
    const auto n = static_cast<std::uint32_t>(o.bytes.size());
    h[4] = static_cast<char>(n >> 24);
    h[5] = static_cast<char>(n >> 16 & 0xFF);
    h[6] = static_cast<char>(n >> 8 & 0xFF);
    h[7] = static_cast<char>(n & 0xFF);
    return h + o.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool multiplexed = in.ConsumeBool();
    // Cut points are taken from the end of the input, the stream from the rest.
    const auto ncuts = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < ncuts; ++i) sizes.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string stream = in.ConsumeRemainingBytesAsString();
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t s : sizes) {
        at = std::min(at + s, stream.size());
        cuts.push_back(at);
    }

    const Outcome whole = decode(multiplexed, stream, {});
    const Outcome pieces = decode(multiplexed, stream, cuts);
    FUZZ_CHECK(whole.out == pieces.out);
    FUZZ_CHECK(whole.error.has_value() == pieces.error.has_value());
    if (whole.error) FUZZ_CHECK(*whole.error == *pieces.error);

    std::string again;
    for (const auto& o : whole.out) {
        if (multiplexed) {
            again += frame_bytes(o);
        } else {
            FUZZ_CHECK(o.source == LogSource::Console);
            // One line per output: a newline only at its end.
            const auto nl = o.bytes.find('\n');
            FUZZ_CHECK(nl == std::string::npos || nl + 1 == o.bytes.size());
            again += o.bytes;
        }
        FUZZ_CHECK(again.size() <= stream.size());
    }
    // What was decoded is the start of the stream; without an error, all of it.
    FUZZ_CHECK(std::string_view(stream).starts_with(again));
    if (!whole.error) FUZZ_CHECK(again == stream);
    if (!multiplexed) FUZZ_CHECK(!whole.error);
    return 0;
}
