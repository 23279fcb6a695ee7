/*
 * Answers an update request by checking the configured base URL and release key, writing the
 * generated Bash script to disk and handing it to systemd-run. The steps run one after another in
 * a single coroutine, each only once the one before has succeeded. A refusal or failure is logged
 * and ends the request, since the coroutine returns nothing to its caller. Both checks have to
 * come before build_update_script, which inserts its arguments as they are.
 */
#include "parts/cc/program_control/self_update.hpp"

#include "common/async.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "parts/cc/program_control/program_control.hpp"
#include "parts/host_command.hpp"
#include "parts/cc/program_control/self_update_script.hpp"
#include "parts/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace velmora::parts::cc::program_control {
namespace {

constexpr log::Target kLog{"velmora::parts::cc::program_control"};

// systemd stops the update unit after this long, with whatever hangs in it.
// Its own steps are bounded at about 13 minutes (check, download, two version
// runs), `service restart` is not.
constexpr std::chrono::seconds kUpdateUnitMaxRuntime{1800};

// The script path lies in a directory that every local user may write to:
// whatever lies there (a file, or a link planted to make root write through
// it) is removed, and the script goes into a new file that only this call
// can have created.
Result<void> create_script_file(const std::filesystem::path& path, const std::string& text) {
    // unlink removes the name itself and does not follow a link, so a link goes while its target
    // stays. ENOENT is the ordinary case of no leftover script; any other error ends the attempt.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    // If something appears at the path again after the unlink, O_CREAT with O_EXCL makes open fail
    // with EEXIST instead of writing into it. O_CLOEXEC keeps the write descriptor out of programs
    // started meanwhile, where it could make running the script fail with ETXTBSY.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail(std::strerror(errno));
    auto written = common::write_all(fd, text);
    // close runs even after a failed write, so the descriptor is released; its own error counts
    // only when the write succeeded, which keeps the first cause.
    if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
    return written;
}

}  // namespace

std::string update_unit_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would put a second dash in the name,
    // so it becomes 0.
    const auto ms = std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    return fmt::format("quorvan-auto-update-{}-{}", ::getpid(), ms);
}

boost::asio::awaitable<void> handle_self_update_message(config::ConfigSource source,
                                                        std::filesystem::path script_path) {
    kLog.info("Received self-update request. Writing update script and spawning systemd unit.");
    // Loaded once for both the URL and the key, so the two come from the same load.
    const auto config = source.load();
    const std::string base_url = config.update_service_base_url();
    if (!is_valid_update_service_url(base_url)) {
        kLog.error(
            "Refusing the self-update: update_service_base_url must be https:// followed by a host and an "
            "optional port, nothing else");
        co_return;
    }
    auto key = signing_key_for_script(config.update_signing_public_key());
    if (!key) {
        kLog.error("Refusing the self-update: {}", key.error().message);
        co_return;
    }

    const std::filesystem::path path = std::move(script_path);
    const std::string script = build_update_script(base_url, *key);
    // The references stay valid because path and script live in this coroutine's frame, which
    // remains while the co_await below is suspended.
    auto create = [&path, &script] { return create_script_file(path, script); };
    auto created = co_await common::run_blocking(std::move(create));
    if (!created) {
        kLog.error("Could not write auto-update script to {}: {}", path.string(), created.error().message);
        co_return;
    }

    std::vector<std::string> chmod_argv{"chmod", "+x", path.string()};
    auto chmod = co_await run_host_command(std::move(chmod_argv));
    if (!chmod) {
        kLog.error("Failed to run chmod for auto-update script: {}", chmod.error().message);
        co_return;
    }
    // The command ran but reported failure; the branch above is for a command that gave no result
    // at all.
    if (!chmod->success()) {
        log_command_failure("Failed to make auto-update script executable", std::move(*chmod));
        co_return;
    }

    const std::string unit = update_unit_name();
    // --collect lets systemd unload the unit even after it failed. Without --wait, systemd-run
    // returns once the unit is started, so success here says nothing about the update itself,
    // which the script reports through logger.
    std::vector<std::string> run_argv{"systemd-run",
                                      "--unit=" + unit,
                                      "--collect",
                                      "--description=Quorvan agent auto update",
                                      fmt::format("--property=RuntimeMaxSec={}", kUpdateUnitMaxRuntime.count()),
                                      path.string()};
    auto started = co_await run_host_command(std::move(run_argv));
    if (!started) {
        kLog.error("Failed to run systemd-run for auto-update: {}", started.error().message);
    } else if (!started->success()) {
        log_command_failure("Failed to start auto-update systemd unit", std::move(*started));
    } else {
        kLog.info("Auto-update systemd unit '{}' started successfully.", unit);
    }
}

}  // namespace velmora::parts::cc::program_control
