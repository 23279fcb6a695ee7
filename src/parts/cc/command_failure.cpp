/*
 * Builds one error line from the result of a host command: the status is put into words, and both
 * outputs are made valid UTF-8 and trimmed before they are logged.
 */
#include "parts/cc/command_failure.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora::parts::cc::program_control {
namespace {

constexpr log::Target kLog{"velmora::parts::cc::program_control"};

std::string trimmed_text(std::string_view bytes) {
    std::string text = common::utf8_lossy(bytes);
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    // Empty or all-blank text has no first character to keep; returning here keeps npos out of the
    // substr arithmetic.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string status_text(const common::ProcessOutput& out) {
    // The deadline is tested first, so that a timeout is not reported as a plain signal.
    if (out.timed_out) return fmt::format("killed at its deadline (signal: {})", out.signal);
    if (out.exit_code) return fmt::format("exit status: {}", *out.exit_code);
    return fmt::format("signal: {}", out.signal);
}

}  // namespace

void log_command_failure(std::string_view context, common::ProcessOutput output) {
    // Taking the output into a local frees its texts on return, also when nothing is logged.
    const common::ProcessOutput consumed = std::move(output);
    // Arguments are evaluated before the logger is called, so the level is checked first to save
    // the decoding.
    if (!log::enabled(kLog.name, log::Level::Error)) return;
    kLog.error("{}. status={} stdout='{}' stderr='{}'", context, status_text(consumed), trimmed_text(consumed.out),
               trimmed_text(consumed.err));
}

}  // namespace velmora::parts::cc::program_control
