/*
 * Runs host programs under a deadline and turns their output into text fit for the log.
 * run_host_command yields the process output, failure_text explains a failed one, and
 * output_for_log removes keys and limits the length of what is shown. The deadline comes from the
 * current settings, with kHostCommandTimeout as the fallback.
 */
#include "parts/host_command.hpp"

#include "common/printable.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "parts/settings.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velmora::parts {
namespace {

std::chrono::steady_clock::duration host_command_timeout() {
    return settings::current().host_command_timeout.value_or(kHostCommandTimeout);
}

// A log record's share of a command's output.
constexpr std::size_t kLoggedOutputMax = 1024;
constexpr std::string_view kCut = "...";

// The padding sign "=" is left out, because without_keys tests it separately at the end of a run.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Every Base64 text of exactly 43 characters and one "=" (32 bytes: a
// WireGuard private, public or preshared key) becomes "<redacted>".
std::string without_keys(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_base64_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_base64_char(text[end])) ++end;
        // 32 bytes are 256 bits, which take 43 characters of 6 bits and one "=". The run must be
        // exactly that long: 44 characters before the "=" are copied unchanged, and so is a run
        // followed by "==" or by more Base64 characters after the "=".
        const bool key = end - i == 43 && end < text.size() && text[end] == '=' &&
                         (end + 1 == text.size() || (text[end + 1] != '=' && !is_base64_char(text[end + 1])));
        if (key) {
            out += "<redacted>";
            i = end + 1;
        } else {
            out.append(text.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

}  // namespace

boost::asio::awaitable<Result<common::ProcessOutput>> run_host_command(std::vector<std::string> argv) {
    common::ProcessOptions options;
    options.new_session = true;
    options.timeout = host_command_timeout();
    co_return co_await common::run_process_async(std::move(argv), std::move(options));
}

std::string output_for_log(std::string_view bytes) {
    // Keys go before the text is cut: half a key is still a secret.
    std::string text = common::printable(without_keys(common::trim(common::utf8_lossy(bytes))));
    if (text.size() <= kLoggedOutputMax) return text;
    // 1024 less the 3 bytes of "..." leaves 1021 for text. The loop then steps back over UTF-8
    // continuation bytes (binary 10xxxxxx), so the cut never splits a character. The limit applies
    // after escaping, so escapes count towards it.
    std::size_t cut = kLoggedOutputMax - kCut.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
    text += kCut;
    return text;
}

std::string failure_text(const common::ProcessOutput& out) {
    // The deadline is tested first, so a command killed for overrunning is not described by its
    // signal.
    if (out.timed_out) {
        return fmt::format("killed after {} ms without finishing",
                           std::chrono::duration_cast<std::chrono::milliseconds>(host_command_timeout()).count());
    }
    std::string err = output_for_log(out.err);
    if (out.exit_code) return err;
    // sigabbrev_np gives the name without "SIG", or null for an unknown number. Signal 9 reads
    // "killed by signal 9 (SIGKILL)".
    const char* name = sigabbrev_np(out.signal);
    std::string text = name ? fmt::format("killed by signal {} (SIG{})", out.signal, name)
                            : fmt::format("killed by signal {}", out.signal);
    if (!err.empty()) text += ": " + err;
    return text;
}

}  // namespace velmora::parts
