#include "common/process.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(Process, AFailureToStartIsAnErrorNotAStatus) {
    auto r = run_process({"velmora-no-such-program", "-a"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("velmora-no-such-program"), std::string::npos);
}

TEST(Process, SignalledProgramHasNoExitCode) {
    auto r = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->signal, 15);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // More than a pipe holds, on both streams at once.
    auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, InputIsWrittenAndClosed) {
    ProcessOptions opts;
    opts.input = std::string(200000, 'x');
    auto r = run_process({"wc", "-c"}, opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::stoul(r->out), 200000u);
    // Without input the program reads an empty stream instead of the agent's own.
    auto empty = run_process({"wc", "-c"});
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::stoul(empty->out), 0u);
}

}  // namespace
}  // namespace velmora::common
