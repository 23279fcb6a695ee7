#include "parts/host_command.hpp"

#include "common/utf8.hpp"
#include "parts/settings.hpp"

#include <fmt/format.h>

namespace velmora::parts {
namespace {

std::chrono::steady_clock::duration host_command_timeout() {
    return settings::current().host_command_timeout.value_or(kHostCommandTimeout);
}

}  // namespace

boost::asio::awaitable<Result<common::ProcessOutput>> run_host_command(std::vector<std::string> argv) {
    common::ProcessOptions options;
    options.new_session = true;
    options.timeout = host_command_timeout();
    auto running = common::run_process_async(std::move(argv), std::move(options));
    co_return co_await std::move(running);
}

std::string failure_text(const common::ProcessOutput& out) {
    if (out.timed_out) {
        return fmt::format("killed after {} ms without finishing",
                           std::chrono::duration_cast<std::chrono::milliseconds>(host_command_timeout()).count());
    }
    // Without its final line break: a record is one line of the log.
    std::string text = common::utf8_lossy(out.err);
    text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
    return text;
}

}  // namespace velmora::parts
