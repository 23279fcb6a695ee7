// The upload's image checks on arbitrary bytes: recognising the kind and
// reading the size from the header. Each input is copied into a buffer of its
// exact size, so that a read past the end is caught. The results keep their
// promises: a recognised kind has its magic bytes, a lossy WebP size fits 14
// bits, lossless and extended sizes are at least 1.

#include "fuzz_check.hpp"
#include "parts/assets/image.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

using namespace velmora::parts::assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::copy(data, data + size, copy.get());
    const std::string_view bytes(copy.get(), size);

    if (const auto kind = sniff(bytes)) {
        switch (*kind) {
            case ImageKind::Png:
                FUZZ_CHECK(bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
                break;
            case ImageKind::Jpeg:
                FUZZ_CHECK(bytes.starts_with("\xFF\xD8\xFF"));
                break;
            case ImageKind::Webp:
                FUZZ_CHECK(bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
                break;
        }
    } else {
        FUZZ_CHECK(!bytes.starts_with("\xFF\xD8\xFF"));
    }

    for (const auto kind : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
        const auto size_read = dimensions(kind, bytes);
        if (!size_read || kind != ImageKind::Webp) continue;
        const auto [w, h] = *size_read;
        if (bytes[15] == ' ') FUZZ_CHECK(w <= 0x3FFF && h <= 0x3FFF);
        else FUZZ_CHECK(w >= 1 && h >= 1);
    }
    return 0;
}
