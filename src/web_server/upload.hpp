#pragma once
// The header-logo upload: the raw image as the request body (PNG, JPEG or
// WebP, at most 10 MiB, 1 to 8192 pixels a side), recognised from its first
// 256 KiB, streamed into a temporary file with its SHA-256, then handed to
// the asset store.

#include "web_server/response.hpp"
#include "web_server/routes.hpp"

#include "parts/assets/upload_body.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::web_server {

inline constexpr std::uint64_t kMaxUploadBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kUploadHeadBytes = 256 * 1024;
inline constexpr std::uint32_t kMaxImageSide = 8192;

// Reads the body (unless the declared size is already too large) and answers.
// A failure answer closes the connection: the rest of the body is not read.
boost::asio::awaitable<Response> accept_header_logo(const RequestHead& request, parts::assets::UploadBody& body,
                                                    std::chrono::steady_clock::duration chunk_timeout);

}  // namespace velmora::web_server
