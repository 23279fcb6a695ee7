#pragma once
// Installs the agent's logger with a sink that tests can read while runtime
// threads write to it.

#include "common/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

// Keeps the formatted records in memory. Writers and readers take the sink's
// own mutex, and the logger holds the sink, so a late record of a runtime
// thread never touches a destroyed buffer.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lk(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        text_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        text_.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Trace) { log::install(level, sink_); }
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
        sink_->clear();
    }
    std::string text() const {
        log::flush();
        return sink_->text();
    }

private:
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace velmora::test
