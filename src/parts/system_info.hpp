#pragma once
// The device description sent at authentication: `uname` output and the
// kernel's build configuration.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::parts::system_info {

// The output of `uname -a`, then of `uname -r`, each decoded lossily as UTF-8
// and kept with its final newline. Fails only when `uname` cannot be started.
Result<std::pair<std::string, std::string>> get_uname_info();

// The text of "<boot_dir>/config-<release>" (the release trimmed of white
// space). Fails with "Kernel config not found" when the file cannot be
// reached, or with the read error.
Result<std::string> get_kernel_config(std::string_view release,
                                      const std::filesystem::path& boot_dir = "/boot");

}  // namespace velmora::parts::system_info
