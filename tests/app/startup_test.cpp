#include "support/agent_process.hpp"
#include "support/log_line.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
}

TEST(CommandLine, StartAliasesAndNoArgumentStartTheAgent) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}}) {
        TempDir cwd;
        cwd.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
        AgentProcess agent(args, cwd.path());
        ASSERT_TRUE(agent.wait_for_stderr("Agent version")) << agent.stderr_text();
        const auto lines = agent.stderr_lines_with("Agent version");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(test::is_log_line(lines[0], "INFO", "Agent version 1.0.25")) << lines[0];
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(agent.running());
    }
}

TEST(Startup, MissingConfigurationEndsTheProcessBeforeTheVersionLine) {
    TempDir cwd;
    AgentProcess agent({"start"}, cwd.path());
    ASSERT_EQ(agent.wait_exit(), 1);
    const auto err = agent.stderr_text();
    EXPECT_NE(err.find(" [Quorvan Agent] ERROR: Error: QRV-E10007 - The configuration YAML file is malformed or "
                       "missing.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Agent version"), std::string::npos);
}

}  // namespace
}  // namespace velmora
