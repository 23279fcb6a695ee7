#pragma once
// The agent's logger: one line per record on standard error,
// "<UTC time>Z [Quorvan Agent] LEVEL: message", filtered by a global level and
// by target. A target is the module path of the code that logs
// ("velmora::parts::api"); it is used for filtering and never printed.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace spdlog::sinks {
class sink;
}

namespace velmora::log {

enum class Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// The level named by a LOG_FILTER_LEVEL value: "error", "warn", "info",
// "debug" or "trace" exactly; anything else, and no value, is Info.
Level parse_level(const char* value);

// Records of these libraries are discarded whatever their level.
inline constexpr std::string_view kHttpClientTarget = "velmora::common::http_client";
inline constexpr std::string_view kDockerClientTarget = "velmora::docker_client";

// Installs the logger with a global level. Without a sink the lines go to
// standard error. Before the first install nothing is written.
void install(Level level, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);
// Writes out whatever a sink still buffers.
void flush();

// A module's handle on the logger: `constexpr log::Target kLog{"velmora::parts::api"};`
struct Target {
    std::string_view name;

    template <class... A>
    void log(Level lvl, fmt::format_string<A...> f, A&&... a) const {
        if (enabled(name, lvl)) write(name, lvl, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) const {
        log(Level::Error, f, std::forward<A>(a)...);
    }
    template <class... A>
    void warn(fmt::format_string<A...> f, A&&... a) const {
        log(Level::Warn, f, std::forward<A>(a)...);
    }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) const {
        log(Level::Info, f, std::forward<A>(a)...);
    }
    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) const {
        log(Level::Debug, f, std::forward<A>(a)...);
    }
    template <class... A>
    void trace(fmt::format_string<A...> f, A&&... a) const {
        log(Level::Trace, f, std::forward<A>(a)...);
    }
};

}  // namespace velmora::log
