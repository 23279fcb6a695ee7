#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace velmora::test::zip {
namespace {

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string deflate_raw(const std::string& in) {
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&s, static_cast<uLong>(in.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string bzip2(const std::string& in) {
    auto len = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9,
                                 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

std::uint16_t version_needed(Method m) {
    switch (m) {
        case Method::Bzip2: return 46;
        case Method::Zstd: return 63;
        default: return 20;
    }
}

}  // namespace

std::string write(const std::vector<Entry>& entries) {
    std::string out;
    std::string central;
    for (const auto& e : entries) {
        std::string payload;
        switch (e.method) {
            case Method::Stored: payload = e.data; break;
            case Method::Deflate: payload = deflate_raw(e.data); break;
            case Method::Bzip2: payload = bzip2(e.data); break;
            case Method::Zstd: payload = zstd(e.data); break;
            default: payload = e.data; break;  // a method nobody reads: the data as it is
        }
        if (e.encrypted) payload = std::string("\x13\x57\x9b\xdf\x24\x68\xac\xe0\x35\x79\xbd\xf1", 12) + payload;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        if (e.bad_crc) crc ^= 0xdeadbeef;
        const bool is_dir = !e.name.empty() && e.name.back() == '/';
        const std::uint32_t mode = e.unix_mode.value_or(is_dir ? 040755 : 0100644);
        const std::uint16_t flags = e.encrypted ? 1 : 0;
        const auto offset = static_cast<std::uint32_t>(out.size());

        // Fields shared by the local header and the central directory entry.
        auto common = [&](std::string& s) {
            put16(s, version_needed(e.method));
            put16(s, flags);
            put16(s, static_cast<std::uint16_t>(e.method));
            put16(s, 0);       // time 00:00:00
            put16(s, 0x0021);  // date 1980-01-01
            put32(s, crc);
            put32(s, static_cast<std::uint32_t>(payload.size()));
            put32(s, static_cast<std::uint32_t>(e.data.size()));
            put16(s, static_cast<std::uint16_t>(e.name.size()));
            put16(s, 0);  // extra field length
        };

        put32(out, 0x04034b50);
        common(out);
        out += e.name;
        out += payload;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 63u);  // made on Unix, so the mode counts
        common(central);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number
        put16(central, 0);  // internal attributes
        put32(central, (mode << 16) | (is_dir ? 0x10u : 0u));
        put32(central, offset);
        central += e.name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace velmora::test::zip
