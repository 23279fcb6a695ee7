/*
 * Most of these tests run the agent as a separate process in a fresh temporary directory and judge
 * it from outside, by its exit code, its stderr lines, the files it leaves and the answer of its
 * local page. The configuration has to be on disk before the process is launched. Waiting for a
 * log line is what synchronises the test with the agent. The last test works in-process instead,
 * handing coroutines to run_start_up_step on an io_context that a worker thread drives.
 */
#include "startup.hpp"

#include "support/agent_process.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/log_line.hpp"
#include "support/temp_dir.hpp"
#include "web_server/raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

TEST(CommandLine, VersionPrintsThreeLinesWithoutTouchingTheConfiguration) {
    for (const char* cmd : {"version", "v"}) {
        TempDir cwd;  // no configuration at all
        AgentProcess agent({cmd}, cwd.path());
        ASSERT_EQ(agent.wait_exit(), 0) << cmd;
        EXPECT_EQ(agent.stdout_text(), "1.0.25\nvariant: base+skylatch+terminal\ncapabilities: skylatch,terminal\n");
        EXPECT_EQ(agent.stderr_text(), "");
        // The working directory starts empty, so a log, cache or default configuration written by
        // the command would show up here.
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
}

TEST(CommandLine, StartAliasesAndNoArgumentStartTheAgent) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}}) {
        TempDir cwd;
        test::write_config(cwd);
        AgentProcess agent(args, cwd.path());
        ASSERT_TRUE(agent.wait_for_stderr("Agent version")) << agent.stderr_text();
        const auto lines = agent.stderr_lines_with("Agent version");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(test::is_log_line(lines[0], "INFO", "Agent version 1.0.25")) << lines[0];
        // The version line comes early in the start, so seeing it does not prove that the start
        // went well. The pause gives an agent that fails just afterwards time to exit.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(agent.running());
    }
}

TEST(Startup, MissingConfigurationEndsTheProcessBeforeTheVersionLine) {
    TempDir cwd;
    AgentProcess agent({"start"}, cwd.path());
    ASSERT_EQ(agent.wait_exit(), 1);
    const auto err = agent.stderr_text();
    // The searched text starts at the space before the tag, which leaves room for a prefix such as
    // a time, and ends with the newline, so nothing may follow the message on its line.
    EXPECT_NE(err.find(" [Quorvan Agent] ERROR: Error: QRV-E10007 - The configuration YAML file is malformed or "
                       "missing.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Agent version"), std::string::npos);
}

// Configuration with the local page on `port`.
void configure(TempDir& cwd, std::uint16_t port) { test::write_config(cwd, {{"http_port", std::to_string(port)}}); }

// GET /state on the local page; its body, or "" when nothing answers in time.
std::string local_state(std::uint16_t port) {
    std::string body;
    test::eventually(
        [&] {
            // While the agent is still starting, the exchange may throw. That counts as no answer
            // yet, and the request is tried again.
            try {
                auto r = test::exchange(port, test::request("GET", "/state"));
                if (r) body = r->body;
                return r.has_value();
            } catch (const std::exception&) {
                return false;
            }
        },
        5s, 50ms);
    return body;
}

TEST(Startup, SweepsTheAssetDirectoryAndServesTheLocalPage) {
    TempDir cwd;
    const auto port = test::free_loopback_port();
    configure(cwd, port);
    // Written before the launch, so that the sweep finds exactly one file and the count in the log
    // line is 1.
    cwd.write("assets/.upload.1.0", "left by a stopped agent");
    AgentProcess agent({"start"}, cwd.path(), {{"QUORVAN_ASSETS_DIR", (cwd / "assets").string()}});
    ASSERT_TRUE(agent.wait_for_stderr("Cleared 1 stale upload temp file(s) from " + (cwd / "assets").string() + "."))
        << agent.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(cwd / "assets/.upload.1.0"));
    EXPECT_EQ(local_state(port), R"({"state":"offline"})") << agent.stderr_text();
}

TEST(Startup, AnAssetDirectoryThatCannotBeMadeLeavesThePageServing) {
    TempDir cwd;
    const auto port = test::free_loopback_port();
    configure(cwd, port);
    // A regular file stands where the path needs a directory, so creating file/assets fails
    // whatever rights the test runs with.
    cwd.write("file", "in the way");
    AgentProcess agent({"start"}, cwd.path(), {{"QUORVAN_ASSETS_DIR", (cwd / "file/assets").string()}});
    ASSERT_TRUE(agent.wait_for_stderr("WARN: Could not create asset directory")) << agent.stderr_text();
    EXPECT_EQ(local_state(port), R"({"state":"offline"})") << agent.stderr_text();
}

TEST(Startup, APortInUseEndsOnlyTheWebServer) {
    boost::asio::io_context ctx;
    // Port 0 lets the system pick a free port. The acceptor is declared before the agent and so
    // outlives it, which keeps the port taken for the whole test.
    boost::asio::ip::tcp::acceptor taken(ctx, {boost::asio::ip::make_address("0.0.0.0"), 0});
    const auto port = taken.local_endpoint().port();
    TempDir cwd;
    configure(cwd, port);
    AgentProcess agent({"start"}, cwd.path(), {{"QUORVAN_ASSETS_DIR", (cwd / "assets").string()}});
    ASSERT_TRUE(agent.wait_for_stderr(
        "ERROR: A task failed: web server: error binding to 0.0.0.0:" + std::to_string(port) + ": "))
        << agent.stderr_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(agent.running());
}

// An exception that escapes the initialisation of step 5 ends the agent as
// the initialisation's error does (fatal_error with its text), not as a
// failure to create the runtime.
TEST(Startup, AnExceptionOfAStepIsTheStepsError) {
    boost::asio::io_context runtime;
    // Without the guard, run() would return as soon as it found no work, possibly before the first
    // step is handed over, and that step would then never run.
    auto work = boost::asio::make_work_guard(runtime);
    std::thread worker([&] { runtime.run(); });
    // The unreachable co_return makes this lambda a coroutine. Without it the exception would
    // leave the call throws() itself, before run_start_up_step was entered.
    auto throws = []() -> boost::asio::awaitable<Result<void>> {
        throw std::runtime_error("the initialisation broke");
        co_return Result<void>{};
    };
    auto failed = app::run_start_up_step(runtime, throws());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the initialisation broke");
    auto fails = []() -> boost::asio::awaitable<Result<void>> { co_return fail("no"); };
    auto refused = app::run_start_up_step(runtime, fails());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no");
    auto succeeds = []() -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
    EXPECT_TRUE(app::run_start_up_step(runtime, succeeds()));
    // The guard has to go before the join: run() returns only once no work is left, and the join
    // would wait forever.
    work.reset();
    worker.join();
}

}  // namespace
}  // namespace velmora
