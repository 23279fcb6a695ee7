#pragma once
// Installs the agent's logger with a sink that tests can read while runtime
// threads write to it.

#include "common/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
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
    // Waits until `ready(text)` holds for the text written so far (checked at
    // each record); false after `timeout`. `ready` runs under the sink's mutex
    // and must not log.
    template <class Ready>
    bool wait_for(std::chrono::steady_clock::duration timeout, Ready ready) {
        std::unique_lock lk(mutex_);
        return written_.wait_for(lk, timeout, [&] { return ready(std::string_view(text_)); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        text_.append(line.data(), line.size());
        written_.notify_all();
    }
    void flush_() override {}

private:
    std::string text_;
    std::condition_variable written_;
};

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Trace) { log::install(level, sink_); }
    ~LogCapture() { log::install(log::Level::Info); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The records as "LEVEL: message", without the time stamp and the agent's name.
    std::vector<std::string> lines() const { return records(text()); }
    // How many records read `line` ("LEVEL: message") exactly.
    std::size_t count(std::string_view line) const {
        const auto got = lines();
        return static_cast<std::size_t>(std::count(got.begin(), got.end(), line));
    }
    // Waits until `line` has been logged `n` times in all; false after `timeout`.
    bool wait_for(std::string_view line, std::size_t n = 1,
                  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) const {
        return wait_until(
            [&](const std::vector<std::string>& got) {
                return static_cast<std::size_t>(std::count(got.begin(), got.end(), line)) >= n;
            },
            timeout);
    }
    // Waits until `ready(lines())` holds, checked at each record; false after
    // `timeout`. `ready` runs under the sink's mutex and must not log.
    template <class Ready>
    bool wait_until(Ready ready, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) const {
        return sink_->wait_for(timeout, [&](std::string_view text) { return ready(records(std::string(text))); });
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
    static std::vector<std::string> records(const std::string& text) {
        std::vector<std::string> got;
        std::istringstream in(text);
        constexpr std::string_view prefix = " [Quorvan Agent] ";
        for (std::string l; std::getline(in, l);) {
            const auto at = l.find(prefix);
            got.push_back(at == std::string::npos ? l : l.substr(at + prefix.size()));
        }
        return got;
    }

    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace velmora::test
