// The daemon's answer to the hand-written image pull on arbitrary bytes, and
// the chunked-body decoder alone: they fail with one of their own texts or
// succeed, a decoded body is never larger than the bytes it came from, and the
// daemon's message in a server response error is UTF-8.

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "parts/deploy/docker/pull_response.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace velmora::parts::deploy::docker;

namespace {

bool is_chunk_error(const std::string& m) {
    return m == "Docker returned an invalid chunked response" || m == "Docker returned an invalid chunk size" ||
           m == "Docker chunk exceeds response length";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto body = decode_chunked_response(bytes);
    if (body) {
        FUZZ_CHECK(body->size() <= bytes.size());
    } else {
        FUZZ_CHECK(body.error().kind == DockerError::Kind::InvalidData && is_chunk_error(body.error().message));
    }

    const auto answer = handle_pull_response("registry.example:5000/team/app:1", bytes);
    if (!answer) {
        const DockerError& e = answer.error();
        switch (e.kind) {
            case DockerError::Kind::InvalidData:
                FUZZ_CHECK(e.message == "Docker returned an invalid HTTP response" ||
                           e.message == "Docker returned an invalid HTTP status" || is_chunk_error(e.message));
                break;
            case DockerError::Kind::ServerResponse:
                FUZZ_CHECK(e.status < 200 || e.status > 299);
                FUZZ_CHECK(velmora::common::is_valid_utf8(e.message));
                break;
            case DockerError::Kind::Stream: break;
            default: FUZZ_CHECK(false);
        }
    }
    return 0;
}
