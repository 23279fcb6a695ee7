#include "parts/host_command.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace velmora::parts {
namespace {

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

TEST(HostCommandOutput, ALogLineGetsOneLineOfTextWithoutKeys) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"lines and controls", "  first\r\n\tsecond\x1b[2J\x7f\xc2\x85 end\n",
         "first\\r\\n\\tsecond\\x1b[2J\\x7f\\u0085 end"},
        {"keys", "PrivateKey = " + kKey + "\npsk:" + kKey, "PrivateKey = <redacted>\\npsk:<redacted>"},
        // Other Base64 texts are no 32-byte key.
        {"not keys", std::string(43, 'A') + " " + std::string(44, 'A') + "= " + std::string(42, 'A') + "==",
         std::string(43, 'A') + " " + std::string(44, 'A') + "= " + std::string(42, 'A') + "=="},
        {"invalid UTF-8",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(output_for_log(c.in), c.out) << c.name;
}

TEST(HostCommandOutput, ALongOutputIsCutToOneKibibyteOnceItsKeysAreGone) {
    // The key straddles the cut: half of it would still be a secret.
    const auto cut = output_for_log(std::string(1000, 'a') + " " + kKey + " " + std::string(2000, 'b'));
    EXPECT_LE(cut.size(), 1024u);
    EXPECT_EQ(cut.substr(1000, 12), " <redacted> ");
    EXPECT_TRUE(cut.ends_with("bbb...")) << cut;
    // Never half a character.
    std::string wide;
    for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
    const auto cut_wide = output_for_log(wide);
    EXPECT_LE(cut_wide.size(), 1024u);
    EXPECT_GE(cut_wide.size(), 1020u);
    EXPECT_TRUE(common::is_valid_utf8(cut_wide));
}

TEST(HostCommandOutput, AFailureSaysWhichSignalEndedTheCommand) {
    common::ProcessOutput out;
    out.signal = SIGTERM;
    out.err = "stopping\n";
    EXPECT_EQ(failure_text(out), "killed by signal 15 (SIGTERM): stopping");
    out.signal = SIGKILL;
    out.err.clear();
    EXPECT_EQ(failure_text(out), "killed by signal 9 (SIGKILL)");
    out.signal = 0;
    out.exit_code = 1;
    out.err = "refused\n";
    EXPECT_EQ(failure_text(out), "refused");
}

}  // namespace
}  // namespace velmora::parts
