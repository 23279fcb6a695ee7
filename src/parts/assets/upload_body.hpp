#pragma once
// The body of an upload as the upload reads it: chunk by chunk, each with a
// wait of its own. The HTTP server supplies the reading; the upload sees only
// chunks, the end, or why there are none.

#include "parts/assets/upload_error.hpp"

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::assets {

// How long the upload waits for one chunk.
inline constexpr std::chrono::seconds kChunkTimeout{30};

class UploadBody {
public:
    struct Read {
        enum class Kind { Data, End, TimedOut, Failed };
        Kind kind = Kind::End;
        std::string_view data;  // Data: valid until the next read
        std::string error;      // Failed: what went wrong
    };

    virtual ~UploadBody() = default;
    // The next bytes of the body, waiting at most `limit` for them.
    virtual boost::asio::awaitable<Read> read(std::chrono::steady_clock::duration limit) = 0;
};

// The next chunk (valid until the next call), none at the end of the body,
// Stalled after `limit` without one, Stream when the body fails.
boost::asio::awaitable<Result<std::optional<std::string_view>, UploadError>> next_chunk(
    UploadBody& body, std::chrono::steady_clock::duration limit = kChunkTimeout);

}  // namespace velmora::parts::assets
