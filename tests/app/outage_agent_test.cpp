// The agent executable while no name resolves: a name server that takes
// every query and answers none, in a mount namespace of the agent's own.
#include "support/agent_process.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DnsOutage, TheAgentStaysUpAndAutonomousWhileNoNameResolves) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and a name server on port 53";
    asio::io_context ctx;
    asio::ip::udp::socket silent(ctx);
    try {
        silent.open(asio::ip::udp::v4());
        silent.bind({asio::ip::make_address("127.53.0.1"), 53});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no silent name server: " << e.what();
    }
    test::TempDir cwd;
    test::write_config(cwd, {{"api_base_url", "https://cloud.outage.test:8443"}});
    // Each lookup then waits minutes: every caller leaves it at its own
    // deadline, while others still wait for the same name.
    cwd.write("resolv.conf", "nameserver 127.53.0.1\noptions timeout:30 attempts:5\n");
    test::AgentProcess agent(
        {"start"}, cwd.path(), {{"LOG_FILTER_LEVEL", "debug"}, {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", "1000"}},
        {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", (cwd.path() / "resolv.conf").string()});
    ASSERT_TRUE(agent.wait_for_stderr("Parameter 'c2c_reconnect_time'")) << agent.stderr_text();
    test::eventually([&] { return !agent.running(); }, 2min, 1s);
    ASSERT_TRUE(agent.running()) << agent.stderr_text().substr(0, 20'000);
    EXPECT_FALSE(agent.stderr_lines_with("could not resolve https://cloud.outage.test:8443: timed out").empty())
        << agent.stderr_text().substr(0, 20'000);
    EXPECT_TRUE(agent.stderr_lines_with("to online mode").empty());
}

}  // namespace
}  // namespace velmora
