#pragma once
// Writing files that hold secrets or that others may have planted a link for.

#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace velmora::common {

// Writes all of `bytes` to `fd`, going on after interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Replaces `target` with a file holding `bytes`, atomically and privately: a
// temporary file beside it ("." + its name + ".XXXXXX", mode 0600 from its
// creation on), fsync, rename over `target`, then an fsync of the directory
// (best effort). A reader sees the old or the new file whole, and no other
// user can read the new one at any moment; an older, more open file is
// replaced. On failure the temporary file is removed and `target` is left as
// it was.
Result<void> replace_file_privately(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmora::common
