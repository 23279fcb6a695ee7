/*
 * Runs `get_local_state` against a shell script posing as `ip`, so the routes it reports come from
 * text the test chose. The fixture writes the script into a temporary directory, each test puts
 * that directory at the front of PATH, and the coroutine is then run to its end. One test compares
 * the mapped table as JSON text; the other feeds bad output and expects a failed result with
 * nothing logged.
 */
#include "parts/api/get_local_state.hpp"

#include "common/json.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::api::get_local_state {
namespace {

using testing::IsEmpty;

// A fake `ip` first on PATH that prints `out` and exits with `status`.
class LocalStateTest : public testing::Test {
protected:
    void fake_ip(std::string_view out, int status = 0) {
        // The text goes through a file and not into the script itself, so quotes and raw bytes in
        // it need no shell escaping. The script also saves its arguments, which lets a test check
        // the exact command line.
        dir_.write("out", out);
        dir_.write("bin/ip",
                   "#!/bin/sh\nprintf '%s' \"$*\" > '" + (dir_ / "args").string() + "'\n/bin/cat '" +
                       (dir_ / "out").string() + "'\nexit " + std::to_string(status) + "\n",
                   std::filesystem::perms::owner_all);
    }
    std::string path() const { return (dir_ / "bin").string() + ":/usr/bin:/bin"; }

    test::TempDir dir_;
    test::LogCapture log_{log::Level::Trace};
};

TEST_F(LocalStateTest, MapsEveryRouteInOrder) {
    fake_ip(R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","flags":[]},)"
            R"({"dst":"10.8.0.0/24","dev":"wg0","scope":"link"},)"
            R"({"dst":"192.168.1.0/24","gateway":null,"dev":"eth0","prefsrc":"192.168.1.20"}])");
    test::ScopedEnv env("PATH", path().c_str());
    auto s = test::run_async(get_local_state());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(test::read_file(dir_ / "args"), "--json route list");
    EXPECT_EQ(common::json::to_text(to_json(*s)),
              R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
              R"({"destination":"10.8.0.0/24","gateway":null,"device":"wg0"},)"
              R"({"destination":"192.168.1.0/24","gateway":null,"device":"eth0"}]})");
    fake_ip("[]");
    auto empty = test::run_async(get_local_state());
    ASSERT_TRUE(empty);
    EXPECT_EQ(common::json::to_text(to_json(*empty)), R"({"localRouteTable":[]})");
}

TEST_F(LocalStateTest, FailsQuietlyOnAnythingButTheRouteList) {
    // One bad route spoils the whole list: the second row starts with a good default route, yet
    // the entry without `dev` makes the call fail instead of returning one route. The first row is
    // well formed and fails by its exit status alone.
    const std::pair<std::string, int> rows[] = {
        {R"([{"dst":"default","dev":"eth0"}])", 1},
        {R"([{"dst":"default","dev":"eth0"},{"dst":"10.0.0.0/8","gateway":"10.0.0.1"}])", 0},
        {R"([{"dev":"eth0"}])", 0},
        {R"([{"dst":"default","dev":"eth0","dev":"eth1"}])", 0},
        {R"([{"dst":1,"dev":"eth0"}])", 0},
        {R"([{"dst":"default","dev":"eth0","gateway":5}])", 0},
        {R"({"dst":"default","dev":"eth0"})", 0},
        {"[\"not a route\"]", 0},
        {"Object \"route\" is unknown, try \"ip help\".", 0},
        {"[{\"dst\":\"default\",\"dev\":\"eth\xff\"}]", 0},
        {"", 0},
    };
    test::ScopedEnv env("PATH", path().c_str());
    for (const auto& [out, status] : rows) {
        fake_ip(out, status);
        EXPECT_FALSE(test::run_async(get_local_state())) << out;
    }
    // No `ip` at all.
    test::ScopedEnv no_ip("PATH", (dir_ / "empty").c_str());
    // PATH now names a directory that was never created, so there is no program to start.
    EXPECT_FALSE(test::run_async(get_local_state()));
    EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace velmora::parts::api::get_local_state
