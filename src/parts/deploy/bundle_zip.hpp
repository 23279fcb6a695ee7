#pragma once
// Reading a program bundle's zip archive from a file descriptor, driven by its
// central directory: entries in the directory's order with the directory's
// names (the bytes as stored: UTF-8 when the archive says so, else whatever
// the archiver wrote), and only the four methods a bundle may use. Memory use
// does not grow with the archive: the directory is read in passes, one record
// at a time, and content is inflated in fixed-size pieces.

#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::deploy::bundle::zip {

// The compression methods a bundle may use.
enum Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

// One record of the central directory.
struct CentralEntry {
    std::string name;  // as stored; may hold any byte
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;  // of the content, uncompressed
    std::uint64_t local_header_offset = 0;
};

// The archive's end records, read and checked.
struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;  // of the central directory
    std::uint64_t size = 0;
};

// Reads the end-of-central-directory record (and its ZIP64 form). Fails for a
// file that is no zip archive, spans several disks, or whose directory lies
// outside it.
Result<Directory> read_directory(int fd);

// Walks the central directory record by record, by index.
class DirectoryCursor {
public:
    DirectoryCursor(int fd, const Directory& directory);
    // The next record, none after the last one; an error for a damaged one.
    Result<std::optional<CentralEntry>> next();

private:
    Result<void> fill(std::size_t want);

    int fd_;
    Directory directory_;
    std::uint64_t read_ = 0;  // records returned so far
    std::uint64_t offset_;    // file offset of buffer_'s first byte
    std::string buffer_;
    std::size_t at_ = 0;  // next unread byte of buffer_
};

// The content of one entry, inflated piece by piece. At the end its length
// and CRC-32 must match the directory's; content beyond the declared length
// is refused as soon as it shows.
class EntryReader {
public:
    // Opens `entry`: reads its local header and checks that it can be read
    // (not encrypted, one of the four methods, data inside the archive).
    static Result<EntryReader> open(int fd, const Directory& directory, const CentralEntry& entry);

    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // The next piece of content, valid until the next call; empty at the end
    // (after the length and CRC were checked).
    Result<std::string_view> read();
    // True when the error of read() was content beyond the declared length.
    bool overran() const { return overran_; }

    struct Decoder;  // one per method

private:
    EntryReader(int fd, const CentralEntry& entry, std::uint64_t data_offset, std::unique_ptr<Decoder> decoder);
    Result<std::string_view> finish();

    int fd_;
    std::uint64_t in_offset_;
    std::uint64_t in_left_;
    std::uint64_t declared_size_;
    std::uint32_t declared_crc_;
    bool stored_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    bool overran_ = false;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace velmora::parts::deploy::bundle::zip
