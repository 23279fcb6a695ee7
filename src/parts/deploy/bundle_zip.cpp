/*
 * Reads a zip archive through a file descriptor, piece by piece, and hands out the checked content
 * of its entries. read_directory finds the central directory from the end of the file, a
 * DirectoryCursor walks its records, and EntryReader::open followed by repeated EntryReader::read
 * calls decompresses one entry. Positions, sizes and checksums come from the central directory;
 * the local header serves only to find where the data starts. Cursors and readers can share one
 * descriptor because no read depends on its file position. Content counts as verified only once
 * read has returned an empty view, since the length and CRC-32 checks come last.
 */
#include "parts/deploy/bundle_zip.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora::parts::deploy::bundle::zip {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the records' fixed parts. Names, extra fields and comments follow some of them and are
// added from the length fields inside the record.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kCentralRecord = 46;
constexpr std::size_t kLocalRecord = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodAes = 99;  // WinZip AES encryption
// Size of each decoder's input and output buffer, and the least the directory cursor asks for when
// it refills. It is small enough for the 32-bit counters of zlib and libbz2.
constexpr std::size_t kPiece = 64 * 1024;

const char* const kDamagedDirectory = "the central directory is damaged";
const char* const kDamagedData = "the entry's compressed data is damaged";

// Zip numbers are little-endian: the bytes 34 12 give 0x1234. The casts to unsigned char matter
// where char is signed, since a byte such as 0xff would otherwise become -1. Nothing here checks
// the range, so the caller must hold at least at + 2 bytes.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Exactly `size` bytes at `offset`; an archive that ends before them is damaged.
Result<void> read_into(int fd, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // pread takes its own offset and leaves the descriptor's position alone, so a directory
        // cursor and an entry reader can take turns on the same file. It may return fewer bytes
        // than asked for, hence the loop.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("reading the archive failed: " + os_text(errno));
        if (n == 0) return fail("the archive ends early");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Allocates `size` bytes before reading, so callers must bound any size that comes from the
// archive.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    if (auto ok = read_into(fd, offset, out.data(), size); !ok) return unexpected(std::move(ok).error());
    return out;
}

// `a + b <= limit`, without wrapping around.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

Result<Directory> read_directory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("reading the archive failed: " + os_text(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last
    // 65557 bytes of the file; a smaller file is read whole.
    const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecord + 0xffff));
    if (tail_size < kEndRecord) return fail("not a zip archive");
    const std::uint64_t tail_offset = file_size - tail_size;
    auto tail = read_at(fd, tail_offset, tail_size);
    if (!tail) return unexpected(std::move(tail).error());

    // The last end record that its comment fits behind.
    std::optional<std::size_t> end;
    // Runs backwards from the last position where 22 bytes still fit. The decrement sits in the
    // condition so that index 0 is also tried without the unsigned counter wrapping.
    for (std::size_t at = tail_size - kEndRecord + 1; at-- > 0;) {
        if (u32(*tail, at) == kEndSignature && at + kEndRecord + u16(*tail, at + 20) <= tail_size) {
            end = at;
            break;
        }
    }
    if (!end) return fail("not a zip archive");
    const std::string_view rec = std::string_view(*tail).substr(*end, kEndRecord);
    const std::uint64_t end_offset = tail_offset + *end;
    std::uint64_t disk = u16(rec, 4), directory_disk = u16(rec, 6);
    // The count for this disk and the total count are separate fields; they must agree in an
    // archive that is a single file.
    std::uint64_t disk_entries = u16(rec, 8);
    Directory d{u16(rec, 10), u32(rec, 16), u32(rec, 12)};
    std::uint64_t records_end = end_offset;  // the directory ends before this

    // A field filled with ones means that the real value did not fit and is in the ZIP64 end
    // record: 70000 entries, for example, cannot be held in 16 bits. One such field is enough to
    // take all the values from there.
    if (d.entries == 0xffff || disk_entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
        // The locator sits directly before the end record. This check also keeps the subtractions
        // below from wrapping.
        if (end_offset < kZip64Locator) return fail("the archive's ZIP64 end record is missing");
        auto locator = read_at(fd, end_offset - kZip64Locator, kZip64Locator);
        if (!locator) return unexpected(std::move(locator).error());
        if (u32(*locator, 0) != kZip64LocatorSignature) return fail("the archive's ZIP64 end record is missing");
        const std::uint64_t at = u64(*locator, 8);
        // The ZIP64 end record must end before the locator begins. Its position is a 64-bit number
        // from the file, so it is checked before it is used as an offset.
        if (!fits(at, kZip64EndRecord, end_offset - kZip64Locator))
            return fail("the archive's ZIP64 end record is damaged");
        auto z = read_at(fd, at, kZip64EndRecord);
        if (!z) return unexpected(std::move(z).error());
        if (u32(*z, 0) != kZip64EndSignature) return fail("the archive's ZIP64 end record is damaged");
        disk = u32(*z, 16);
        directory_disk = u32(*z, 20);
        disk_entries = u64(*z, 24);
        d = Directory{u64(*z, 32), u64(*z, 48), u64(*z, 40)};
        records_end = at;
    }
    if (disk != 0 || directory_disk != 0 || disk_entries != d.entries)
        return fail("zip archives that span several disks are not supported");
    // This keeps offset + size from wrapping, which DirectoryCursor::fill relies on when it adds
    // them.
    if (!fits(d.offset, d.size, records_end)) return fail("the central directory lies outside the archive");
    // Every record takes at least 46 bytes, so a directory of 100 bytes can hold at most 2
    // entries. A larger count is refused before anyone loops over it.
    if (d.entries > d.size / kCentralRecord) return fail(kDamagedDirectory);
    return d;
}

DirectoryCursor::DirectoryCursor(int fd, const Directory& directory)
    : fd_(fd), directory_(directory), offset_(directory.offset) {}

// Makes at least `want` unread bytes available from at_ on. offset_ is the file position of the
// buffer's first byte, so dropping the consumed bytes moves it forward by at_. The buffer may be
// reallocated, so views into it must be taken again after a call.
Result<void> DirectoryCursor::fill(std::size_t want) {
    if (buffer_.size() - at_ >= want) return {};
    offset_ += at_;
    buffer_.erase(0, at_);
    at_ = 0;
    const std::uint64_t left = directory_.offset + directory_.size - offset_ - buffer_.size();
    if (buffer_.size() + left < want) return fail(kDamagedDirectory);
    // Reads ahead by up to 64 KiB so that small records share one read, but never past the
    // directory's end. A record larger than that is still fetched whole, because `want` then sets
    // the size.
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(want, kPiece)));
    auto piece = read_at(fd_, offset_ + buffer_.size(), more);
    if (!piece) return unexpected(std::move(piece).error());
    buffer_ += *piece;
    return {};
}

// Returns an empty optional after the last entry. The fixed part is fetched first because it holds
// the three lengths that give the whole size: a name of 8 bytes and an extra field of 20 make 46 +
// 8 + 20 = 74.
Result<std::optional<CentralEntry>> DirectoryCursor::next() {
    if (read_ == directory_.entries) return std::optional<CentralEntry>{};
    if (auto ok = fill(kCentralRecord); !ok) return unexpected(std::move(ok).error());
    std::string_view rec = std::string_view(buffer_).substr(at_);
    if (u32(rec, 0) != kCentralSignature) return fail(kDamagedDirectory);
    const std::size_t name_len = u16(rec, 28), extra_len = u16(rec, 30), comment_len = u16(rec, 32);
    const std::size_t whole = kCentralRecord + name_len + extra_len + comment_len;
    if (auto ok = fill(whole); !ok) return unexpected(std::move(ok).error());
    rec = std::string_view(buffer_).substr(at_, whole);

    CentralEntry e;
    e.flags = u16(rec, 8);
    e.method = u16(rec, 10);
    e.crc32 = u32(rec, 16);
    e.compressed_size = u32(rec, 20);
    e.size = u32(rec, 24);
    e.local_header_offset = u32(rec, 42);
    e.name = std::string(rec.substr(kCentralRecord, name_len));
    // Fields too large for the record are in the ZIP64 extra field, in this order.
    std::string_view extra = rec.substr(kCentralRecord + name_len, extra_len);
    while (extra.size() >= 4) {
        const std::uint16_t id = u16(extra, 0);
        // A length that runs past the extra field is cut to what is left, so the remove_prefix
        // below stays in range.
        const std::size_t len = std::min<std::size_t>(u16(extra, 2), extra.size() - 4);
        if (id == kZip64ExtraId) {
            std::string_view values = extra.substr(4, len);
            for (std::uint64_t* field : {&e.size, &e.compressed_size, &e.local_header_offset}) {
                // Only the fields that overflowed are stored, without gaps. If just the compressed
                // size is 0xffffffff, the first 8 bytes belong to it and not to the size.
                if (*field != 0xffffffff) continue;
                if (values.size() < 8) return fail(kDamagedDirectory);
                *field = u64(values, 0);
                values.remove_prefix(8);
            }
        }
        extra.remove_prefix(4 + len);
    }
    // Advances only after the whole record was parsed, so a failed call does not count the entry
    // as read.
    at_ += whole;
    ++read_;
    return std::optional<CentralEntry>{std::move(e)};
}

// ---------------------------------------------------------------------------

struct EntryReader::Decoder {
    virtual ~Decoder() = default;
    // Inflates from `in` into `out`, consuming what it used; sets `ended` once
    // the compressed stream is complete. Returns the bytes written.
    virtual Result<std::size_t> step(std::string_view& in, char* out, std::size_t cap, bool& ended) = 0;

    // Made at the first read: an entry that is skipped or a directory costs nothing.
    std::string input;
    // It points into `input`, so `input` must not be resized while bytes are pending.
    std::string_view pending;  // the unconsumed part of `input`
    std::string output;
};

namespace {

using Decoder = EntryReader::Decoder;

struct StoredDecoder final : Decoder {
    Result<std::size_t> step(std::string_view& in, char* out, std::size_t cap, bool& ended) override {
        const std::size_t n = std::min(in.size(), cap);
        if (n > 0) std::memcpy(out, in.data(), n);
        in.remove_prefix(n);
        // A stored entry has no end mark of its own; EntryReader::read finishes it when the input
        // is used up.
        ended = false;  // the content ends with the compressed data
        return n;
    }
};

// zlib and libbz2 streams have one shape; `Codec` says how to drive each.
enum class Step { More, End, Damaged };

struct Inflate {
    using Stream = z_stream;
    // Negative window bits select raw deflate, which is what zip entries hold: no zlib header and
    // no trailing checksum.
    static bool init(z_stream& s) { return inflateInit2(&s, -MAX_WBITS) == Z_OK; }
    static void end(z_stream& s) { inflateEnd(&s); }
    static Step run(z_stream& s) {
        const int rc = inflate(&s, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible with the given buffers, so it is not
        // treated as damage. EntryReader::read detects a stream that stays stuck.
        return rc == Z_STREAM_END ? Step::End : rc == Z_OK || rc == Z_BUF_ERROR ? Step::More : Step::Damaged;
    }
};

struct Bunzip2 {
    using Stream = bz_stream;
    static bool init(bz_stream& s) { return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
    static void end(bz_stream& s) { BZ2_bzDecompressEnd(&s); }
    static Step run(bz_stream& s) {
        const int rc = BZ2_bzDecompress(&s);
        return rc == BZ_STREAM_END ? Step::End : rc == BZ_OK ? Step::More : Step::Damaged;
    }
};

template <class Codec>
struct StreamDecoder final : Decoder {
    // Zeroed so that the library uses its default allocators. It must stay declared before
    // `ready`, whose initializer passes it to Codec::init.
    typename Codec::Stream s{};
    bool ready = Codec::init(s);
    bool done = false;
    ~StreamDecoder() override {
        if (ready) Codec::end(s);
    }
    Result<std::size_t> step(std::string_view& in, char* out, std::size_t cap, bool& ended) override {
        if (!ready) return fail("out of memory");
        // The stream can end in a call that also gives output, and read returns that output first.
        // `done` lets the next call report the end without running the finished stream again.
        ended = done;
        if (done) return std::size_t{0};
        s.next_in = reinterpret_cast<decltype(s.next_in)>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<decltype(s.avail_in)>(in.size());
        s.next_out = reinterpret_cast<decltype(s.next_out)>(out);
        s.avail_out = static_cast<decltype(s.avail_out)>(cap);
        const Step result = Codec::run(s);
        // avail_in is now what the codec left over: with 1000 bytes given and 200 left, 800 are
        // dropped from the front.
        in.remove_prefix(in.size() - s.avail_in);
        if (result == Step::Damaged) return fail(kDamagedData);
        if (result == Step::End) done = ended = true;
        return cap - s.avail_out;
    }
};

struct ZstdDecoder final : Decoder {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    // Remembered between calls because ZSTD_decompressStream, called again with no input after a
    // complete frame, returns a non-zero hint for the next one. A call that moves no bytes
    // therefore leaves this flag as it was.
    bool frame_done = false;
    ~ZstdDecoder() override { ZSTD_freeDCtx(ctx); }
    Result<std::size_t> step(std::string_view& in, char* out, std::size_t cap, bool& ended) override {
        if (ctx == nullptr) return fail("out of memory");
        ZSTD_inBuffer src{in.data(), in.size(), 0};
        ZSTD_outBuffer dst{out, cap, 0};
        const std::size_t rc = ZSTD_decompressStream(ctx, &dst, &src);
        in.remove_prefix(src.pos);
        if (ZSTD_isError(rc)) return fail(kDamagedData);
        // 0: a frame is complete and flushed; more frames may follow.
        if (src.pos > 0 || dst.pos > 0) frame_done = rc == 0;
        ended = frame_done;
        return dst.pos;
    }
};

}  // namespace

EntryReader::EntryReader(int fd, const CentralEntry& entry, std::uint64_t data_offset, std::unique_ptr<Decoder> decoder)
    : fd_(fd),
      in_offset_(data_offset),
      in_left_(entry.compressed_size),
      declared_size_(entry.size),
      declared_crc_(entry.crc32),
      stored_(entry.method == Stored),
      decoder_(std::move(decoder)) {}
// Defaulted here, where Decoder is a complete type, as its unique_ptr needs. A move passes on the
// pointer only, so the decoder stays at its address; `pending` and zlib's state, which refers back
// to its z_stream, depend on that.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<EntryReader> EntryReader::open(int fd, const Directory& directory, const CentralEntry& entry) {
    if ((entry.flags & kFlagEncrypted) != 0 || entry.method == kMethodAes)
        return fail("the entry is encrypted, and encrypted entries are not supported");
    std::unique_ptr<Decoder> decoder;
    switch (entry.method) {
        case Stored:
            decoder = std::make_unique<StoredDecoder>();
            break;
        case Deflate:
            decoder = std::make_unique<StreamDecoder<Inflate>>();
            break;
        case Bzip2:
            decoder = std::make_unique<StreamDecoder<Bunzip2>>();
            break;
        case Zstd:
            decoder = std::make_unique<ZstdDecoder>();
            break;
        default:
            return fail(fmt::format("compression method {} is not supported", entry.method));
    }
    // Local headers and entry data must lie before the central directory, so its offset serves as
    // the upper limit here and below.
    if (!fits(entry.local_header_offset, kLocalRecord, directory.offset))
        return fail("the entry's local header lies outside the archive");
    auto local = read_at(fd, entry.local_header_offset, kLocalRecord);
    if (!local) return unexpected(std::move(local).error());
    if (u32(*local, 0) != kLocalSignature) return fail("the entry's local header is damaged");
    // The name and extra lengths are taken from the local header, as they may differ from the
    // central ones. A header at 100 with a name of 8 and an extra field of 12 puts the data at 100
    // + 30 + 8 + 12 = 150.
    const std::uint64_t data = entry.local_header_offset + kLocalRecord + u16(*local, 26) + u16(*local, 28);
    if (!fits(data, entry.compressed_size, directory.offset)) return fail("the entry's data lies outside the archive");
    return EntryReader(fd, entry, data, std::move(decoder));
}

// Returns the next piece of content, at most 64 KiB, or an empty view at the verified end. The
// view points into the decoder's output buffer, so it holds only until the next call.
Result<std::string_view> EntryReader::read() {
    if (done_) return std::string_view();
    Decoder& d = *decoder_;
    // An empty output buffer marks the first read. Both buffers keep their size afterwards.
    if (d.output.empty()) {
        d.input.resize(kPiece);
        d.output.resize(kPiece);
    }
    for (;;) {
        if (d.pending.empty() && in_left_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, d.input.size()));
            if (auto ok = read_into(fd_, in_offset_, d.input.data(), n); !ok) return unexpected(std::move(ok).error());
            d.pending = std::string_view(d.input).substr(0, n);
            in_offset_ += n;
            in_left_ -= n;
        }
        // Taken before the step: if a step consumes the last input without giving output, the loop
        // runs once more with empty input, so that the decoder can flush what it holds or report
        // its end.
        const bool input_used_up = d.pending.empty() && in_left_ == 0;
        const std::size_t before = d.pending.size();
        bool ended = false;
        auto n = d.step(d.pending, d.output.data(), d.output.size(), ended);
        if (!n) return unexpected(std::move(n).error());
        if (*n > 0) {
            // Checked before the piece is handed out, so the caller never gets more than the
            // declared size. With 100 declared and 60 produced, a piece of 41 fails. produced_
            // never exceeds declared_size_, so the subtraction cannot wrap.
            if (*n > declared_size_ - produced_) {
                overran_ = true;
                return fail("the entry's content is longer than its declared size");
            }
            produced_ += *n;
            crc_ = static_cast<std::uint32_t>(
                crc32(crc_, reinterpret_cast<const Bytef*>(d.output.data()), static_cast<uInt>(*n)));
            return std::string_view(d.output.data(), *n);
        }
        if (ended || input_used_up) {
            // A compressed stream must report its own end; running out of input first means it was
            // cut short.
            if (!ended && !stored_) return fail("the entry's compressed data ends early");
            return finish();
        }
        // Without output or consumed input the next step would see the same state, and the loop
        // would never end.
        if (d.pending.size() == before && !d.pending.empty()) return fail(kDamagedData);  // no headway
    }
}

// The running checks in read catch only content that is too long, so a shortfall shows up here.
// done_ is set only when both checks pass, and later reads then return the empty view at once.
Result<std::string_view> EntryReader::finish() {
    if (produced_ != declared_size_) return fail("the entry's content is shorter than its declared size");
    if (crc_ != declared_crc_) return fail("the entry's content does not match its CRC-32");
    done_ = true;
    return std::string_view();
}

}  // namespace velmora::parts::deploy::bundle::zip
