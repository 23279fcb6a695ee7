/*
 * Gathers the description of the running system from the uname command, uname(2) and a kernel
 * config file, and keeps the results for reuse. DeviceDescription first makes a cheap check, the
 * kernel identity or the file's stat, and repeats the costly step when that check differs from the
 * one stored with the kept result. One mutex covers both kept results and the settings they depend
 * on.
 */
#include "parts/system_info.hpp"

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace velmora::parts::system_info {
using common::trim;

Result<std::pair<std::string, std::string>> get_uname_info() {
    auto all = common::run_process({"uname", "-a"});
    if (!all) return unexpected(std::move(all).error());
    auto release = common::run_process({"uname", "-r"});
    if (!release) return unexpected(std::move(release).error());
    return std::pair{common::utf8_lossy(all->out), common::utf8_lossy(release->out)};
}

namespace {

const char* const kConfigNotFound = "Kernel config not found";

std::filesystem::path config_path(const std::filesystem::path& boot_dir, std::string_view release) {
    // The trim lets the output of `uname -r` be passed as it is: "6.1.0\n" gives "config-6.1.0".
    return boot_dir / ("config-" + std::string(trim(release)));
}

Result<std::string> read_config(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it is not taken for a read error.
    text << in.rdbuf();
    if (in.bad()) return fail("failed to read " + path.string());
    std::string s = std::move(text).str();
    if (!common::is_valid_utf8(s)) return fail("stream did not contain valid UTF-8");
    return s;
}

}  // namespace

Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& boot_dir) {
    const auto path = config_path(boot_dir, release);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(kConfigNotFound);
    return read_config(path);
}

Result<KernelIdentity> kernel_identity() {
    struct utsname u {};
    if (::uname(&u) != 0) return fail(std::strerror(errno));
    return KernelIdentity{u.sysname, u.nodename, u.release, u.version, u.machine};
}

DeviceDescription::DeviceDescription(IdentityProbe probe, std::filesystem::path boot_dir)
    : probe_(std::move(probe)), boot_dir_(std::move(boot_dir)) {}

// Both kept results are dropped with the old settings; otherwise an output taken under the former
// probe could be returned for the new one.
void DeviceDescription::reset(IdentityProbe probe, std::filesystem::path boot_dir) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
    boot_dir_ = std::move(boot_dir);
    uname_identity_.reset();
    config_.reset();
}

Result<std::pair<std::string, std::string>> DeviceDescription::uname_info() {
    std::lock_guard lock(mutex_);
    // Taken before `uname` runs: a change in between makes the next call
    // run it again rather than keep an output for the wrong identity.
    auto identity = probe_();
    // An empty uname_identity_ equals no identity, so the first call and a call after a failure
    // both run `uname`. If the probe itself fails, `uname` still runs, but its output is not kept
    // because nothing could tell when it goes stale.
    if (identity && uname_identity_ == *identity) return uname_;
    auto info = get_uname_info();
    if (info && identity) {
        uname_ = *info;
        uname_identity_ = std::move(*identity);
    } else {
        uname_identity_.reset();
    }
    return info;
}

// The lock is held through the read, so a second caller waits and can then use the text the first
// one kept.
Result<std::string> DeviceDescription::kernel_config(std::string_view release) {
    std::lock_guard lock(mutex_);
    const auto path = config_path(boot_dir_, release);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(kConfigNotFound);
    // The path is compared too, since another release names another file. The stat precedes the
    // read: if the file changes in between, the stored size and time are the older ones and the
    // next call reads again.
    if (config_ && config_->path == path && config_->size == st.st_size && config_->mtime.tv_sec == st.st_mtim.tv_sec &&
        config_->mtime.tv_nsec == st.st_mtim.tv_nsec) {
        return config_->text;
    }
    auto text = read_config(path);
    if (text) config_ = Config{path, st.st_size, st.st_mtim, *text};
    else config_.reset();
    return text;
}

DeviceDescription& device_description() {
    // Built on first use; the language makes this initialisation happen once even when threads
    // race to it.
    static DeviceDescription description;
    return description;
}

}  // namespace velmora::parts::system_info
