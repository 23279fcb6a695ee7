// The image-pull progress reader on arbitrary bytes, fed in pieces cut at
// points the input chooses: the first error it reports is the one of the
// first line (LF-separated, the last one without LF included) that has one.

#include "fuzz_check.hpp"
#include "parts/deploy/docker/progress.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using velmora::parts::deploy::docker::progress_line_error;
using velmora::parts::deploy::docker::ProgressLines;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto ncuts = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < ncuts; ++i) sizes.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string stream = in.ConsumeRemainingBytesAsString();

    // As the pull reads it: piece by piece until an error, then the end.
    ProgressLines lines;
    std::optional<std::string> got;
    std::size_t pos = 0;
    for (std::size_t s : sizes) {
        const std::size_t n = std::min(s, stream.size() - pos);
        got = lines.feed(std::string_view(stream).substr(pos, n));
        pos += n;
        if (got) break;
    }
    if (!got) got = lines.feed(std::string_view(stream).substr(pos));
    if (!got) got = lines.finish();

    // The same stream cut into lines at once; a line past the bound is skipped.
    std::optional<std::string> want;
    std::string_view rest = stream;
    while (!want) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        if (line.size() <= ProgressLines::kMaxLine) want = progress_line_error(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(got == want);
    if (got) FUZZ_CHECK(got->size() <= stream.size());  // a JSON string never decodes to more bytes
    return 0;
}
