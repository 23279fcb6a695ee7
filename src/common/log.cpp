/*
 * Writes log lines through one process-wide spdlog logger, to standard error unless install() is
 * given another sink. write() first asks enabled(), which compares the level with an atomic and
 * takes no lock, and only then fetches the logger under the mutex. Until install() has run there
 * is no logger, and write() and flush() do nothing.
 */
#include "common/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace velmora::log {
namespace {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE": spdlog's own names are lower case
// and say "warning".
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view w = word(msg.level);
        dest.append(w.data(), w.data() + w.size());
    }
    // The formatter has no state, so a fresh one serves as a copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }

private:
    static std::string_view word(spdlog::level::level_enum l) {
        switch (l) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARN";
            // spdlog's critical level also ends up here.
            default:
                return "ERROR";
        }
    }
};

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            break;
    }
    return spdlog::level::err;
}

// Matches whole path segments: with root "net", the targets "net" and "net::tcp" match, but
// "network" does not.
bool within(std::string_view target, std::string_view root) {
    if (!target.starts_with(root)) return false;
    return target.size() == root.size() || target.substr(root.size()).starts_with("::");
}

std::atomic<int> g_level{-1};  // -1: not installed
std::mutex g_install_mu;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_install_mu for writes

// Returns a copy of the pointer, so a logger in use stays alive if install() replaces it
// meanwhile, and logging itself happens outside the lock.
std::shared_ptr<spdlog::logger> current() {
    std::lock_guard lk(g_install_mu);
    return g_logger;
}

}  // namespace

// The match is exact and case-sensitive: "WARN" gives Info, as do null and unknown words.
Level parse_level(const char* value) {
    if (value == nullptr) return Level::Info;
    std::string_view v(value);
    if (v == "error") return Level::Error;
    if (v == "warn") return Level::Warn;
    if (v == "info") return Level::Info;
    if (v == "debug") return Level::Debug;
    if (v == "trace") return Level::Trace;
    return Level::Info;
}

void install(Level level, std::shared_ptr<spdlog::sinks::sink> sink) {
    if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern(), which compiles the pattern and looks up custom
    // flags then. The Z is literal text and is right only because the formatter uses UTC.
    formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%SZ [Quorvan Agent] %*: %v");
    sink->set_formatter(std::move(formatter));
    // Sink and logger let everything through, so g_level alone decides by level.
    sink->set_level(spdlog::level::trace);
    auto logger = std::make_shared<spdlog::logger>("velmora", std::move(sink));
    logger->set_level(spdlog::level::trace);
    // Flushes after each message, whatever its level.
    logger->flush_on(spdlog::level::trace);
    {
        std::lock_guard lk(g_install_mu);
        g_logger = std::move(logger);
    }
    // Stored after the logger is in place, with release order: a thread that sees the first
    // installed level also finds a logger.
    g_level.store(static_cast<int>(level), std::memory_order_release);
}

bool enabled(std::string_view target, Level level) {
    if (static_cast<int>(level) > g_level.load(std::memory_order_acquire)) return false;
    // Targets under these two roots are dropped at every level, errors included.
    return !within(target, kHttpClientTarget) && !within(target, kDockerClientTarget);
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    // The message is passed as plain text, so braces in it are not read as format placeholders.
    if (auto logger = current()) logger->log(to_spdlog(level), message);
}

void flush() {
    if (auto logger = current()) logger->flush();
}

}  // namespace velmora::log
