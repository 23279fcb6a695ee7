#pragma once
// A small zip writer for test fixtures: stored, deflate, bzip2 and zstd
// entries, directories, Unix modes (for a symbolic-link entry), UTF-8 names,
// data descriptors, ZIP64 records, and the faults an extractor must survive (a
// wrong CRC, an encrypted entry, raw names, a local header that disagrees with
// the central directory, a declared size that lies).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test::zip {

// Any other value is written with the data uncompressed, for a method that
// readers do not support.
enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct Entry {
    std::string name;  // stored as given, NUL bytes and all
    std::string data;
    Method method = Method::Stored;
    // Unix type and permission bits; the default is a regular file (0100644),
    // or a directory (040755) when the name ends in "/".
    std::optional<std::uint32_t> unix_mode;
    // Marks the entry encrypted (traditional zip encryption) and puts a
    // 12-byte encryption header before the data; no key can decrypt it.
    bool encrypted = false;
    // Stores a CRC-32 that does not match the data.
    bool bad_crc = false;
    // Sets the flag that says the name is UTF-8 (general purpose bit 11), as
    // most archivers do for a name that is not ASCII.
    bool utf8 = false;
    // The name in the local header, when it should differ from the central
    // directory's.
    std::optional<std::string> local_name;
    // The uncompressed size written in the headers, when it should lie.
    std::optional<std::uint64_t> declared_size;
    // Writes the CRC and sizes in a data descriptor after the data (bit 3),
    // with zeros in the local header, as a streaming archiver does.
    bool data_descriptor = false;
};

struct Options {
    // The central directory's order, as indices into the entries; empty: the
    // order of the data.
    std::vector<std::size_t> central_order;
    // Sizes and offsets in ZIP64 extra fields and the ZIP64 end records.
    bool zip64 = false;
};

inline constexpr std::uint32_t kSymlinkMode = 0120777;

// A whole archive: local headers and data, central directory, end record.
std::string write(const std::vector<Entry>& entries, const Options& options = {});

// Shorthands.
inline Entry file(std::string name, std::string data, Method m = Method::Stored) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = m;
    return e;
}
inline Entry dir(std::string name) { return file(std::move(name), {}); }

}  // namespace velmora::test::zip
