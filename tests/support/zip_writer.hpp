#pragma once
// A small zip writer for test fixtures: stored, deflate, bzip2 and zstd
// entries, directories, Unix modes (for a symbolic-link entry), and the faults
// an extractor must survive (a wrong CRC, an encrypted entry, raw names).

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
};

inline constexpr std::uint32_t kSymlinkMode = 0120777;

// A whole archive: local headers and data, central directory, end record.
std::string write(const std::vector<Entry>& entries);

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
