#include "parts/system_info.hpp"

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace velmora::parts::system_info {
using common::trim;

Result<std::pair<std::string, std::string>> get_uname_info() {
    auto all = common::run_process({"uname", "-a"});
    if (!all) return unexpected(std::move(all).error());
    auto release = common::run_process({"uname", "-r"});
    if (!release) return unexpected(std::move(release).error());
    return std::pair{common::utf8_lossy(all->out), common::utf8_lossy(release->out)};
}

Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& boot_dir) {
    const auto path = boot_dir / ("config-" + std::string(trim(release)));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail("Kernel config not found");

    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("failed to read " + path.string());
    std::string s = std::move(text).str();
    if (!common::is_valid_utf8(s)) return fail("stream did not contain valid UTF-8");
    return s;
}

}  // namespace velmora::parts::system_info
