#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::parts::api {

// "linux" or "windows", from the kernel's type name; any other name, or none,
// ends the process with a coded fatal error.
std::string_view get_operating_system_name(const std::filesystem::path& ostype_file = "/proc/sys/kernel/ostype");

}  // namespace velmora::parts::api
