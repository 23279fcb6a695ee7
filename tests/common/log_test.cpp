/*
 * Checks how level names are parsed, which records get written and what a written line looks like.
 * The fixture installs the process-wide logger on a string stream, the tests log through Target,
 * and the text is then read back from the stream. A test must install before it logs.
 */
#include "common/log.hpp"

#include "support/log_line.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace velmora::log {
namespace {

// Names match only in exact lower case and without spaces; anything else, including a null
// pointer, gives Info.
TEST(Log, LevelTable) {
    const std::pair<const char*, Level> cases[] = {
        {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},     {"debug", Level::Debug},
        {"trace", Level::Trace}, {"DEBUG", Level::Info},  {"off", Level::Info},      {"", Level::Info},
        {"Trace", Level::Info},  {" debug", Level::Info}, {"\xff\xfe", Level::Info}, {nullptr, Level::Info},
    };
    for (auto [value, level] : cases) EXPECT_EQ(parse_level(value), level) << (value ? value : "(unset)");
}

class Captured : public testing::Test {
protected:
    void install_at(Level level) {
        // Emptied on each install, so that a loop over several levels sees only the current row's
        // output.
        out_.str("");
        // The sink keeps a reference to out_, which is how text() sees what was logged.
        install(level, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    }
    std::string text() const { return out_.str(); }

    std::ostringstream out_;
};

TEST_F(Captured, LineFormat) {
    install_at(Level::Info);
    constexpr Target t{"velmora"};
    t.info("Agent version {}", "1.0.25");
    t.warn("careful");
    t.error("Error: {}", 42);
    std::istringstream lines(text());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l + "\n");
    ASSERT_EQ(got.size(), 3u) << text();
    EXPECT_TRUE(test::is_log_line(got[0].substr(0, got[0].size() - 1), "INFO", "Agent version 1.0.25")) << got[0];
    // The first 20 characters are the timestamp, which differs from run to run, so the exact
    // comparison starts after it.
    EXPECT_EQ(got[0].substr(20), " [Quorvan Agent] INFO: Agent version 1.0.25\n");
    EXPECT_EQ(got[1].substr(20), " [Quorvan Agent] WARN: careful\n");
    EXPECT_EQ(got[2].substr(20), " [Quorvan Agent] ERROR: Error: 42\n");
}

TEST_F(Captured, GlobalLevelAndLibraryTargets) {
    struct Row {
        Level global;
        std::string_view target;
        Level record;
        bool written;
    };
    // The client library targets stay silent even for errors at global level Trace, and so does a
    // "::pool" child. The last row shares only the leading letters, so a bare prefix match would
    // wrongly silence it.
    const Row rows[] = {
        {Level::Info, "velmora::parts::api", Level::Debug, false},
        {Level::Info, "velmora::parts::api", Level::Info, true},
        {Level::Error, "velmora", Level::Warn, false},
        {Level::Error, "velmora", Level::Error, true},
        {Level::Trace, "velmora::parts::cc", Level::Trace, true},
        {Level::Trace, kHttpClientTarget, Level::Error, false},
        {Level::Trace, std::string_view("velmora::common::http_client::pool"), Level::Error, false},
        {Level::Trace, kDockerClientTarget, Level::Error, false},
        {Level::Trace, "velmora::common::http_clientele", Level::Info, true},  // not a child target
    };
    for (const auto& r : rows) {
        install_at(r.global);
        Target{r.target}.log(r.record, "x");
        EXPECT_EQ(!text().empty(), r.written) << r.target << " " << static_cast<int>(r.record);
    }
}

TEST_F(Captured, TimestampIsUtc) {
    install_at(Level::Info);
    // New York is four or five hours behind UTC, so a local time can't slip through the one-hour
    // tolerance below.
    setenv("TZ", "America/New_York", 1);
    tzset();
    Target{"velmora"}.info("x");
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char hour[4];
    std::strftime(hour, sizeof hour, "%H", &utc);
    // The zone belongs to the whole process, so it is cleared before later tests run.
    unsetenv("TZ");
    tzset();
    // The hour field is UTC's (a test at the turn of an hour may see the next one).
    const auto h = std::stoi(text().substr(11, 2));
    const auto want = std::stoi(hour);
    // The arithmetic wraps at midnight: a line logged at 23 and compared at 0 passes, as (0 + 23)
    // % 24 is 23.
    EXPECT_TRUE(h == want || h == (want + 1) % 24 || h == (want + 23) % 24) << text();
}

}  // namespace
}  // namespace velmora::log
