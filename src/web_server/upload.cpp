/*
 * Receives a header logo, checks it and hands it to the asset store. accept_header_logo refuses a
 * declared length over the limit at once, then runs one Upload: it buffers the start of the body,
 * checks type and dimensions on it, and only then creates a temporary file. The buffered bytes and
 * the remaining chunks go through the digest and into the file in the same order, so the hash
 * describes the stored bytes. File work runs on the blocking pool. Each failing step returns an
 * UploadError that ends the run and is turned into a status by answer.
 */
#include "web_server/upload.hpp"

#include "parts/assets/debug_text.hpp"
#include "parts/assets/files.hpp"
#include "parts/assets/image.hpp"
#include "parts/assets/sha256.hpp"
#include "parts/assets/store.hpp"

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/rfc3339.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
namespace assets = parts::assets;
using assets::UploadError;
using Kind = UploadError::Kind;
using Duration = std::chrono::steady_clock::duration;

constexpr log::Target kLog{"velmora::web_server"};
constexpr log::Target kAssetsLog{"velmora::parts::assets"};
// Only a starting reservation; the head grows past it when the body is longer.
constexpr std::size_t kInitialHeadCapacity = 64 * 1024;

template <class T>
using Outcome = Result<T, UploadError>;

// Whether the declared Content-Length is already over the limit: a visible
// ASCII value that reads as an unsigned decimal number (a leading "+" allowed).
bool declared_too_large(const RequestHead& request) {
    const auto it = request.find(boost::beast::http::field::content_length);
    // A missing or unreadable length is not refused here: the real bytes are counted in
    // Upload::next, so this test only saves reading a body that is bound to fail.
    if (it == request.end()) return false;
    std::string_view v(it->value().data(), it->value().size());
    // std::from_chars does not accept a leading plus.
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Tested before `ec`, because from_chars consumes all the digits even when the number
    // overflows: "12x" stops early and counts as unreadable, while thirty nines reach the end and
    // are reported as out of range below.
    if (v.empty() || end != v.data() + v.size()) return false;
    // Too many digits for 64 bits is a number above the limit all the same.
    if (ec == std::errc::result_out_of_range) return true;
    return ec == std::errc() && n > kMaxUploadBytes;
}

Response answer_for(const UploadError& e) {
    switch (e.kind) {
        case Kind::Empty:
            return plain(400, "Empty request body");
        case Kind::TooLarge:
            return plain(413, "Image exceeds the maximum upload size");
        case Kind::Stalled:
            return plain(408, "Upload timed out");
        case Kind::UnsupportedType:
            return plain(415, "Unsupported image type. Use PNG, JPEG or WebP");
        case Kind::DimensionsTooLarge:
            return plain(422, "Image dimensions are too large");
        case Kind::Stream:
            return plain(400, "Upload stream failed");
        case Kind::Io:
            return plain(500, "Could not store the image");
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return plain(500, "Could not store the image");
}

Response closing(Response r) {
    // A rejected upload may have left part of its body unread, so the connection cannot go on to
    // another request.
    r.close = true;
    return r;
}

Response answer(const Outcome<assets::AssetEntry>& stored) {
    if (!stored) {
        kLog.warn("Header logo upload rejected: {}", stored.error().debug());
        return closing(answer_for(stored.error()));
    }
    Response r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = common::json::to_text(common::json::Json{{"bytes", stored->bytes},
                                                      {"mime", stored->mime},
                                                      {"ok", true},
                                                      {"sha256", stored->sha256},
                                                      {"uploadedAt", stored->uploaded_at}});
    return r;
}

// The temporary file of one upload, written on the blocking pool.
class TempFile {
public:
    // Keeps a reference, so the TempPath must outlive this object and stay where it is.
    explicit TempFile(assets::TempPath& path) : path_(path) {}

    asio::awaitable<Outcome<void>> create() {
        auto open = [p = path_.path()] { return assets::create_new_file(p); };
        auto created = co_await common::run_blocking(std::move(open));
        if (!created) co_return unexpected(failure("create", created.error()));
        file_ = std::move(*created);
        co_return Outcome<void>{};
    }

    asio::awaitable<Outcome<void>> write(std::string_view bytes) {
        // The lambda borrows `this` and `bytes`; both have to stay valid until the awaited write
        // is done, so callers await it before they fetch another chunk.
        auto put = [this, bytes] { return assets::write_all(file_, bytes); };
        auto written = co_await common::run_blocking(std::move(put));
        if (!written) co_return unexpected(failure("write", written.error()));
        co_return Outcome<void>{};
    }

    asio::awaitable<Outcome<void>> sync_and_close() {
        auto sync = [this] { return assets::sync_file(file_); };
        auto synced = co_await common::run_blocking(std::move(sync));
        // A failed flush returns before the explicit close, so success means both flushed and
        // closed.
        if (!synced) co_return unexpected(failure("fsync", synced.error()));
        file_.close();
        co_return Outcome<void>{};
    }

private:
    UploadError failure(std::string_view step, const Error& e) const {
        return UploadError::io(fmt::format("{} {}: {}", step, assets::debug_quoted(path_.path().string()), e.message));
    }

    assets::TempPath& path_;
    assets::FileHandle file_;
};

// One upload from its first byte to the store. Its state lives on the heap,
// its steps are small coroutines (the g++ 12 rule on large frames, README).
class Upload {
public:
    Upload(assets::UploadBody& body, Duration chunk_timeout) : body_(body), chunk_timeout_(chunk_timeout) {}

    // The order matters: the type and size checks come before temp_upload_path, so a rejected
    // image never creates a file. The entry is built after write_rest, when digest_ and total_
    // cover the whole body.
    asio::awaitable<Outcome<assets::AssetEntry>> run() {
        if (auto read = co_await read_head(); !read) co_return unexpected(std::move(read).error());
        auto kind = check_head();
        if (!kind) co_return unexpected(std::move(kind).error());
        temp_.emplace(assets::temp_upload_path());
        file_.emplace(*temp_);
        if (auto written = co_await write_rest(); !written) co_return unexpected(std::move(written).error());
        assets::AssetEntry entry{std::string(assets::kind_ext(*kind)), std::string(assets::kind_mime(*kind)),
                                 digest_.hex_digest(), total_, common::format_rfc3339(common::utc_now())};
        // The file is closed by now and file_ is not used again, so its reference to the
        // moved-from path does no harm.
        co_return co_await assets::store_header_logo(std::move(*temp_), std::move(entry));
    }

private:
    // The next chunk, counted against the limit; none at the end.
    asio::awaitable<Outcome<std::optional<std::string_view>>> next() {
        auto chunk = co_await assets::next_chunk(body_, chunk_timeout_);
        if (!chunk) co_return chunk;
        if (!*chunk) {
            // Remembered for write_rest, which must not ask for another chunk when read_head has
            // already met the end.
            ended_ = true;
            co_return chunk;
        }
        total_ += (*chunk)->size();
        // A body of exactly kMaxUploadBytes passes; one byte more fails. The count is taken before
        // the chunk is handed on, so no byte of the chunk that crosses the limit is written.
        if (total_ > kMaxUploadBytes) co_return unexpected(UploadError::of(Kind::TooLarge));
        co_return chunk;
    }

    // Up to 256 KiB, or the whole body when it is shorter.
    asio::awaitable<Outcome<void>> read_head() {
        head_.reserve(kInitialHeadCapacity);
        // The size is tested before each read and chunks are appended whole, so the head can run
        // past kUploadHeadBytes by part of its last chunk. Those bytes are kept and written with
        // the rest.
        while (head_.size() < kUploadHeadBytes) {
            auto chunk = co_await next();
            if (!chunk) co_return unexpected(std::move(chunk).error());
            if (!*chunk) break;
            head_.append(**chunk);
        }
        co_return Outcome<void>{};
    }

    Outcome<assets::ImageKind> check_head() const {
        // An empty head can only mean an empty body, and is told apart here from an unknown type.
        if (head_.empty()) return unexpected(UploadError::of(Kind::Empty));
        const auto kind = assets::sniff(head_);
        if (!kind) return unexpected(UploadError::of(Kind::UnsupportedType));
        if (const auto size = assets::dimensions(*kind, head_)) {
            const auto [w, h] = *size;
            // A side equal to kMaxImageSide is accepted. Zero is refused with the same error as an
            // oversized side.
            if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide)
                return unexpected(UploadError::dimensions_too_large(w, h));
        } else {
            kAssetsLog.warn("Could not read {} dimensions from the first {} bytes; accepting on the size cap alone.",
                            assets::kind_name(*kind), kUploadHeadBytes);
        }
        return *kind;
    }

    // The head, then the rest of the body as it arrives, into the temporary
    // file and the digest; flushed at the end.
    asio::awaitable<Outcome<void>> write_rest() {
        if (auto created = co_await file_->create(); !created) co_return created;
        digest_.update(head_);
        // The digest and the file must see the head before any later chunk, or the hash would not
        // match the file.
        if (auto written = co_await file_->write(head_); !written) co_return written;
        head_ = std::string();
        while (!ended_) {
            auto chunk = co_await next();
            if (!chunk) co_return unexpected(std::move(chunk).error());
            if (!*chunk) break;
            digest_.update(**chunk);
            if (auto written = co_await file_->write(**chunk); !written) co_return written;
        }
        // Flushed and closed before run hands the path to the store, so the store receives a
        // finished file.
        co_return co_await file_->sync_and_close();
    }

    assets::UploadBody& body_;
    Duration chunk_timeout_;
    std::string head_;
    std::uint64_t total_ = 0;
    bool ended_ = false;
    assets::Sha256 digest_;
    // Declared before the file, so that the file is closed before its
    // temporary path deletes it.
    std::optional<assets::TempPath> temp_;
    std::optional<TempFile> file_;
};

}  // namespace

asio::awaitable<Response> accept_header_logo(const RequestHead& request, assets::UploadBody& body,
                                             Duration chunk_timeout) {
    // Answered without reading any of the body, hence the close.
    if (declared_too_large(request)) co_return closing(plain(413, "Image exceeds the maximum upload size"));
    // `upload` holds references to `body`, which the caller keeps alive, and lives in this
    // coroutine until run has finished.
    auto upload = std::make_unique<Upload>(body, chunk_timeout);
    auto stored = co_await upload->run();
    co_return answer(stored);
}

}  // namespace velmora::web_server
