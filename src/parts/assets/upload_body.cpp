/*
 * Turns one timed read of an upload body into a result the caller can branch on: a chunk, an empty
 * optional at the end, or an error.
 */
#include "parts/assets/upload_body.hpp"

namespace velmora::parts::assets {

boost::asio::awaitable<Result<std::optional<std::string_view>, UploadError>> next_chunk(
    UploadBody& body, std::chrono::steady_clock::duration limit) {
    auto got = co_await body.read(limit);
    switch (got.kind) {
        case UploadBody::Read::Kind::Data:
            // The view is handed on without a copy, so the body's next read ends its validity.
            co_return std::optional<std::string_view>(got.data);
        case UploadBody::Read::Kind::End:
            co_return std::optional<std::string_view>();
        case UploadBody::Read::Kind::TimedOut:
            co_return unexpected(UploadError::of(UploadError::Kind::Stalled));
        case UploadBody::Read::Kind::Failed:
            co_return unexpected(UploadError::stream(std::move(got.error)));
    }
    co_return unexpected(UploadError::stream("unknown read result"));
}

}  // namespace velmora::parts::assets
