#pragma once
// Installs the agent's logger with a sink that tests can read.

#include "common/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Trace) {
        log::install(level, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    }
    // The logger must not outlive the stream it writes to.
    ~LogCapture() { log::install(log::Level::Info); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The records as "LEVEL: message", without the time stamp and the agent's name.
    std::vector<std::string> lines() const {
        std::vector<std::string> got;
        std::istringstream in(text());
        constexpr std::string_view prefix = " [Quorvan Agent] ";
        for (std::string l; std::getline(in, l);) {
            const auto at = l.find(prefix);
            got.push_back(at == std::string::npos ? l : l.substr(at + prefix.size()));
        }
        return got;
    }
    void clear() {
        log::flush();
        out_.str("");
    }
    std::string text() const {
        log::flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
};

}  // namespace velmora::test
