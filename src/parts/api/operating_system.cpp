/*
 * Reads the kernel's type name from a file and maps it to one of two fixed lower-case names. The
 * views it returns point at string literals, so they stay valid for the whole run.
 */
#include "parts/api/operating_system.hpp"

#include "parts/errors.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velmora::parts::api {

std::string_view get_operating_system_name(const std::filesystem::path& ostype_file) {
    using errors::ErrorCode;
    std::ifstream in(ostype_file, std::ios::binary);
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) errors::fatal_error(errors::coded(ErrorCode::OperatingSystemUndetected));
    // An empty read skips this, since pop_back needs a character, and ends in the unsupported case
    // below with an empty name.
    if (!name.empty()) name.pop_back();  // the final newline
    if (name == "Linux") return "linux";
    if (name == "Windows") return "windows";
    errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code(ErrorCode::UnsupportedOperatingSystem),
                                    errors::message(ErrorCode::UnsupportedOperatingSystem), name));
}

}  // namespace velmora::parts::api
