/*
 * Builds a ZIP archive in memory in one pass over the entries. Each entry's data is compressed by
 * its method and appended to the output behind a local header, while a matching central directory
 * record is kept aside. After the loop the records are joined in the requested order and the end
 * records follow, since these need the directory's final offset and size. All header numbers go
 * through put16 and put32, which fixes the byte order whatever the host. The requested faults
 * change header fields or prefix bytes, not the compression itself.
 */
#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace velmora::test::zip {
namespace {

// Keeps the low 16 bits and writes the lowest byte first, as ZIP requires: 0x0021 becomes 21 00.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string deflate_raw(const std::string& in) {
    z_stream s{};
    // Negative window bits ask zlib for raw deflate without its header and checksum trailer, which
    // is the form ZIP method 8 holds.
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The bound depends on the stream's settings, so it is taken after the init; with that much
    // room a single Z_FINISH call can end the stream.
    std::string out(deflateBound(&s, static_cast<uLong>(in.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    // The state is released before rc is looked at, so a failed compression does not leak it when
    // it throws.
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string bzip2(const std::string& in) {
    // libbzip2 asks for 1% plus 600 bytes of headroom: 1000 bytes of input get 1610. The call
    // reads len as the capacity and overwrites it with the compressed size.
    auto len = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0,
                                 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    // Size and error code share one return value, so it must be tested before it is used as a
    // length.
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

// The value is the format version times ten: 46 stands for 4.6. ZIP64 archives write 45 instead of
// asking here.
std::uint16_t version_needed(Method m) {
    switch (m) {
        case Method::Bzip2:
            return 46;
        case Method::Zstd:
            return 63;
        default:
            return 20;
    }
}

}  // namespace

std::string write(const std::vector<Entry>& entries, const Options& options) {
    std::string out;
    std::vector<std::string> central_records;
    const bool zip64 = options.zip64;
    for (const auto& e : entries) {
        std::string payload;
        switch (e.method) {
            case Method::Stored:
                payload = e.data;
                break;
            case Method::Deflate:
                payload = deflate_raw(e.data);
                break;
            case Method::Bzip2:
                payload = bzip2(e.data);
                break;
            case Method::Zstd:
                payload = zstd(e.data);
                break;
            default:
                payload = e.data;
                break;  // a method nobody reads: the data as it is
        }
        // Done before any header is built, so the compressed size counts these 12 bytes while the
        // uncompressed size does not.
        if (e.encrypted) payload = std::string("\x13\x57\x9b\xdf\x24\x68\xac\xe0\x35\x79\xbd\xf1", 12) + payload;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // The CRC covers the uncompressed data, and XOR with a nonzero constant is certain to
        // change it.
        if (e.bad_crc) crc ^= 0xdeadbeef;
        const bool is_dir = !e.name.empty() && e.name.back() == '/';
        const std::uint32_t mode = e.unix_mode.value_or(is_dir ? 040755 : 0100644);
        const std::uint16_t flags =
            static_cast<std::uint16_t>((e.encrypted ? 1 : 0) | (e.data_descriptor ? 8 : 0) | (e.utf8 ? 0x800 : 0));
        const std::uint64_t size = e.declared_size.value_or(e.data.size());
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());

        // Fields shared by the local header and the central directory entry.
        auto common = [&](std::string& s, const std::string& name, bool local, std::uint16_t extra_len) {
            // Only the local header is zeroed; the central record still carries the real CRC and
            // sizes.
            const bool zeros = local && e.data_descriptor;
            put16(s, zip64 ? 45 : version_needed(e.method));
            put16(s, flags);
            put16(s, static_cast<std::uint16_t>(e.method));
            put16(s, 0);       // time 00:00:00
            put16(s, 0x0021);  // date 1980-01-01
            put32(s, zeros ? 0 : crc);
            // In ZIP64 mode all ones tell the reader to take the value from the extra field.
            put32(s, zeros ? 0 : zip64 ? 0xffffffff : static_cast<std::uint32_t>(payload.size()));
            put32(s, zeros ? 0 : zip64 ? 0xffffffff : static_cast<std::uint32_t>(size));
            put16(s, static_cast<std::uint16_t>(name.size()));
            put16(s, extra_len);
        };
        // The ZIP64 extra field: sizes, then (central only) the offset.
        auto zip64_extra = [&](bool central) {
            std::string x;
            put16(x, 1);
            // The length leaves out the four bytes of id and length: two 8-byte sizes make 16, and
            // the offset brings it to 24.
            put16(x, central ? 24 : 16);
            // The uncompressed size comes first here, the reverse of the order in the headers.
            put32(x, static_cast<std::uint32_t>(size));
            put32(x, static_cast<std::uint32_t>(size >> 32));
            put32(x, static_cast<std::uint32_t>(payload.size()));
            put32(x, 0);
            if (central) {
                put32(x, offset);
                put32(x, 0);
            }
            return x;
        };

        const std::string local_name = e.local_name.value_or(e.name);
        const std::string local_extra = zip64 ? zip64_extra(false) : std::string();
        put32(out, 0x04034b50);
        common(out, local_name, true, static_cast<std::uint16_t>(local_extra.size()));
        out += local_name;
        out += local_extra;
        out += payload;
        if (e.data_descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(payload.size()));
            put32(out, static_cast<std::uint32_t>(size));
        }

        const std::string central_extra = zip64 ? zip64_extra(true) : std::string();
        std::string central;
        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 63u);  // made on Unix, so the mode counts
        common(central, e.name, false, static_cast<std::uint16_t>(central_extra.size()));
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number
        put16(central, 0);  // internal attributes
        // The mode fills the upper 16 bits: 0120777 is 0xA1FF and gives 0xA1FF0000. The low 0x10
        // is the DOS directory attribute.
        put32(central, (mode << 16) | (is_dir ? 0x10u : 0u));
        put32(central, zip64 ? 0xffffffff : offset);
        central += e.name;
        central += central_extra;
        central_records.push_back(std::move(central));
    }
    std::vector<std::size_t> order = options.central_order;
    if (order.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
    std::string central;
    // An order may leave out or repeat entries, and the counts below follow it; an index out of
    // range throws through at().
    for (std::size_t i : order) central += central_records.at(i);

    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    if (zip64) {
        const auto z_offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x06064b50);
        // The 44 bytes are two 2-byte versions, two 4-byte disk numbers and four 8-byte values.
        put32(out, 44);  // the record's size after this field
        put32(out, 0);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);                 // this disk
        put32(out, 0);                 // the directory's disk
        for (int i = 0; i < 2; ++i) {  // entries on this disk, in all
            put32(out, static_cast<std::uint32_t>(order.size()));
            put32(out, 0);
        }
        put32(out, static_cast<std::uint32_t>(central.size()));
        put32(out, 0);
        put32(out, cd_offset);
        put32(out, 0);
        put32(out, 0x07064b50);  // the locator
        put32(out, 0);
        put32(out, z_offset);
        put32(out, 0);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The all-ones values in this record send a ZIP64 reader to the locator just before it.
    put16(out, zip64 ? 0xffff : static_cast<std::uint16_t>(order.size()));
    put16(out, zip64 ? 0xffff : static_cast<std::uint16_t>(order.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xffffffff : cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace velmora::test::zip
