#pragma once
// The device description sent at authentication: `uname` output and the
// kernel's build configuration.

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>
#include <time.h>

namespace velmora::parts::system_info {

// The output of `uname -a`, then of `uname -r`, each decoded lossily as UTF-8
// and kept with its final newline. Fails only when `uname` cannot be started.
Result<std::pair<std::string, std::string>> get_uname_info();

// The text of "<boot_dir>/config-<release>" (the release trimmed of white
// space). Fails with "Kernel config not found" when the file cannot be
// reached, or with the read error.
Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& boot_dir = "/boot");

// The kernel's identity as uname(2) gives it. `uname -a` prints nothing else
// (the words it adds are taken from these), so its output can only change
// when this does: the node name may change while the agent runs.
struct KernelIdentity {
    std::string sysname, nodename, release, version, machine;
    bool operator==(const KernelIdentity&) const = default;
};

// Asks the kernel; starts no process.
Result<KernelIdentity> kernel_identity();

// The device description of each authentication, gathered only when it can
// have changed: `uname` runs again when the kernel's identity differs from
// the one its last output was taken for, and the kernel configuration is read
// again when the release, or the file's size or modification time, differs.
// What it returns is what get_uname_info and get_kernel_config would return
// at that moment; a failure is not kept, so the next call tries again.
// Safe to call from several threads; a call that gathers blocks.
class DeviceDescription {
public:
    using IdentityProbe = std::function<Result<KernelIdentity>()>;

    explicit DeviceDescription(IdentityProbe probe = kernel_identity, std::filesystem::path boot_dir = "/boot");

    Result<std::pair<std::string, std::string>> uname_info();
    Result<std::string> kernel_config(std::string_view release);

    // Forgets what was gathered and takes these in place of the kernel and
    // of "/boot".
    void reset(IdentityProbe probe = kernel_identity, std::filesystem::path boot_dir = "/boot");

private:
    struct Config {
        std::filesystem::path path;  // of the release
        off_t size = 0;
        timespec mtime{};
        std::string text;
    };

    std::mutex mutex_;
    IdentityProbe probe_;
    std::filesystem::path boot_dir_;
    std::optional<KernelIdentity> uname_identity_;  // what the kept output was taken for
    std::pair<std::string, std::string> uname_;
    std::optional<Config> config_;
};

// The one that authentication uses.
DeviceDescription& device_description();

}  // namespace velmora::parts::system_info
