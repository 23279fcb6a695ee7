// Strict Base64: what decodes is canonical, and everything encodes and decodes back.

#include "common/base64.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace velmora::common::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const Flavour f : {kStandard, kUrlSafeNoPad, kUrlSafe}) {
        // Refusing the text is fine, but accepted text must be the one spelling of its bytes:
        // "QR==" may not decode to "A", because that encodes as "QQ==".
        if (const auto bytes = decode(text, f)) FUZZ_CHECK(encode(*bytes, f) == text);
        // Here the input serves as raw bytes.
        const auto back = decode_to_string(encode(text, f), f);
        FUZZ_CHECK(back.has_value() && *back == text);
    }
    return 0;
}
