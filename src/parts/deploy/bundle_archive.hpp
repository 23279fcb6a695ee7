#pragma once
// Unpacking a program bundle: a zip archive held in memory, written into the
// program's directory. Apart from the download so that it can be fuzzed alone.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::parts::deploy::bundle {

// Unpacks the zip archive in `archive` into the existing directory `dir`
// (steps from opening the archive on). Entry names that are absolute or climb
// out of `dir` are skipped; every entry is written as a directory or a
// regular file; the extraction stops with an error once the unpacked content
// passes `max_extracted_bytes`. Logs as the download does.
Result<void> extract_zip(std::string_view archive, const std::filesystem::path& dir, std::string_view program_id,
                         std::uint64_t max_extracted_bytes);

// The entry name to write when it stays inside the directory: none when it
// holds a NUL character, is absolute or has a drive prefix, or when a ".."
// component climbs above the top.
std::optional<std::string> enclosed_name(std::string_view name);

// The display form of an operating-system error, as the build logs show it:
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora::parts::deploy::bundle
