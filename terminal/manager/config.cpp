// The session manager's settings, errors and inbound queue.

#include "terminal/manager/manager.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace edge_terminal::manager {
namespace {

// Builds the settings a connection runs with, words the tunnel's errors and creates the inbound
// queue. TerminalConfig::defaults starts from the built-in values and lets one environment
// variable replace the idle limit, which goes through parse_idle_ttl. TunnelError::message passes
// on the text of whichever error its kind selects.
constexpr velmora::log::Target kLog{kLogTarget};

// The longest idle time that still fits the clock's duration: the reaper
// compares it with the difference of two clock readings.
constexpr auto kMaxIdleTtl =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());

}  // namespace

std::optional<std::chrono::seconds> parse_idle_ttl(std::string_view value) {
    std::string_view digits = velmora::common::trim(value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t secs = 0;
    const char* end = digits.data() + digits.size();
    // No sign is accepted for an unsigned number, and parsing stops at the first character that is
    // not a digit: "+90" gives 90, while "-5", "++5" and "90s" are refused.
    const auto [stop, ec] = std::from_chars(digits.data(), end, secs);
    if (ec != std::errc{} || stop != end || secs == 0) return std::nullopt;
    // A number too large for 64 bits was refused above; one that fits but exceeds what the clock
    // can hold is capped instead.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(kMaxIdleTtl.count()))));
}

TerminalConfig TerminalConfig::defaults() {
    TerminalConfig config;
    const char* raw = std::getenv("TERMINAL_IDLE_TTL_SECS");
    // An unset variable or one that is not UTF-8 gives the defaults without a warning.
    if (raw == nullptr || !velmora::common::is_valid_utf8(raw)) return config;
    if (auto ttl = parse_idle_ttl(raw)) {
        config.idle_ttl = *ttl;
    } else {
        kLog.warn("TERMINAL_IDLE_TTL_SECS={} is not a positive integer; using default {}s",
                  velmora::common::json::to_text(velmora::common::json::Json(std::string(raw))),
                  kDefaultIdleTtl.count());
    }
    return config;
}

std::string TunnelError::message() const {
    switch (kind) {
        case Kind::Frame:
            return frame.message();
        case Kind::Noise:
            return noise.message();
        case Kind::Terminal:
            return terminal.message();
        case Kind::OutboundClosed:
            break;
    }
    return "outbound channel closed";
}

std::shared_ptr<Inbound> make_inbound() {
    return Inbound::make(
        {.max_control = kSessionEvents, .max_data = kInboundEnvelopes, .max_data_bytes = kInboundBytes},
        [](const Bytes& envelope) { return envelope.size(); });
}

}  // namespace edge_terminal::manager
