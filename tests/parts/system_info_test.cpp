#include "parts/system_info.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "parts/api/operating_system.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(UnameInfo, UsesTheUnameOnPathAndDecodesLossily) {
    TempDir bin;
    // The shell's printf turns the octal escape 377 into the byte 0xFF, which is never valid in
    // UTF-8, so the expected text has U+FFFD (EF BF BD) in its place. The `-r` branch also writes
    // to standard error and exits with 3 to show that neither turns the result into a failure.
    bin.write("uname",
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  -a) printf 'Linux edge \\377 5.10.0-test aarch64\\n';;\n"
              "  -r) printf '5.10.0-test\\n'; echo ignored >&2; exit 3;;\n"
              "esac\n",
              std::filesystem::perms::owner_all);
    // Declared after `bin`, so it is destroyed first, while the directory that PATH names still
    // exists.
    ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
    auto r = system_info::get_uname_info();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, "Linux edge \xEF\xBF\xBD 5.10.0-test aarch64\n");
    EXPECT_EQ(r->second, "5.10.0-test\n");  // exit status and standard error are not looked at
}

// An empty directory is the whole PATH, so no program is found. Failing to start is an error,
// unlike the non-zero exit status in the test above.
TEST(UnameInfo, FailsWhenUnameCannotStart) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_FALSE(system_info::get_uname_info());
}

TEST(KernelConfig, ReadsTheReleaseFileTrimmed) {
    TempDir boot;
    boot.write("config-5.10.0-test", "CONFIG_X=y\n");
    // The space and newline around the release must be stripped before it is joined to "config-",
    // or the name would not match the file written above. `uname -r` output ends in such a
    // newline.
    auto r = system_info::get_kernel_config(" 5.10.0-test\n", boot.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "CONFIG_X=y\n");

    auto missing = system_info::get_kernel_config("6.1.0", boot.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Kernel config not found");

    // 0xFF is invalid UTF-8. Unlike the `uname` output, which is decoded with replacement
    // characters, a config with such a byte is refused.
    boot.write("config-bad", "CONFIG_\xff\n");
    EXPECT_FALSE(system_info::get_kernel_config("bad", boot.path()));
}

// A `uname` on PATH that prints `-a` and `-r` lines from files the test
// rewrites, and notes each run.
class FakeUname {
public:
    FakeUname() : path_("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str()) {
        // The script appends its argument to `runs` on each start, so the file's content gives
        // both the count and the order of the runs. It uses `cat`, which is why /usr/bin and /bin
        // stay on PATH behind the fake's directory.
        bin_.write("uname",
                   "#!/bin/sh\n"
                   "echo \"$1\" >> " +
                       (bin_ / "runs").string() +
                       "\n"
                       "case \"$1\" in\n"
                       "  -a) cat " +
                       (bin_ / "all").string() +
                       ";;\n"
                       "  -r) cat " +
                       (bin_ / "release").string() +
                       ";;\n"
                       "esac\n",
                   std::filesystem::perms::owner_all);
        prints("Linux edge 5.10.0-test aarch64", "5.10.0-test");
    }
    // The script reads these files at run time, so new text takes effect at the next run without
    // touching the script. The added newline matches what the real `uname` prints.
    void prints(const std::string& all, const std::string& release) {
        bin_.write("all", all + "\n");
        bin_.write("release", release + "\n");
    }
    // The arguments of every run so far.
    std::string runs() const { return std::filesystem::exists(bin_ / "runs") ? test::read_file(bin_ / "runs") : ""; }

private:
    // Must stay above `path_`: members are initialised in declaration order, and the initialiser
    // of `path_` reads `bin_.path()`.
    TempDir bin_;
    ScopedEnv path_;
};

TEST(DeviceDescription, RunsUnameAgainOnlyWhenTheKernelIdentityChanges) {
    FakeUname uname;
    system_info::KernelIdentity identity{"Linux", "edge", "5.10.0-test", "#1 SMP", "aarch64"};
    // The lambda captures `identity` by reference, so the assignment to `nodename` further down is
    // what the description sees at its next call.
    system_info::DeviceDescription description([&]() -> Result<system_info::KernelIdentity> { return identity; });

    for (int i = 0; i < 3; ++i) {
        auto r = description.uname_info();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->first, "Linux edge 5.10.0-test aarch64\n");
        EXPECT_EQ(r->second, "5.10.0-test\n");
    }
    // Three calls, one pair of runs: the second and third were answered from the kept text.
    EXPECT_EQ(uname.runs(), "-a\n-r\n");

    // The node name changes while the agent runs.
    uname.prints("Linux gate 5.10.0-test aarch64", "5.10.0-test");
    identity.nodename = "gate";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(description.uname_info()->first, "Linux gate 5.10.0-test aarch64\n");
    EXPECT_EQ(uname.runs(), "-a\n-r\n-a\n-r\n");
}

TEST(DeviceDescription, FailuresAreNotKept) {
    // The identity is the same throughout, so the success after the failure below can only come
    // from trying again, not from a noticed change.
    const system_info::KernelIdentity identity{"Linux", "edge", "5.10.0-test", "#1 SMP", "aarch64"};
    system_info::DeviceDescription description([&]() -> Result<system_info::KernelIdentity> { return identity; });
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path().c_str());
        auto missing = description.uname_info();
        ASSERT_FALSE(missing);
        // The direct call has to happen inside this block, while PATH still points at the empty
        // directory, to fail in the same way.
        EXPECT_EQ(missing.error().message, system_info::get_uname_info().error().message);
    }
    FakeUname uname;
    EXPECT_EQ(description.uname_info()->first, "Linux edge 5.10.0-test aarch64\n");

    // Without the kernel's identity there is nothing to compare: `uname` runs
    // at every call.
    system_info::DeviceDescription blind([]() -> Result<system_info::KernelIdentity> { return fail("no identity"); });
    ASSERT_TRUE(blind.uname_info());
    ASSERT_TRUE(blind.uname_info());
    // Three pairs of runs: one from `description` after its earlier failure, and one for each of
    // the two calls on `blind`.
    EXPECT_EQ(uname.runs(), "-a\n-r\n-a\n-r\n-a\n-r\n");
}

TEST(DeviceDescription, RereadsTheKernelConfigOnlyWhenReleaseSizeOrTimeChange) {
    TempDir boot;
    system_info::DeviceDescription description(system_info::kernel_identity, boot.path());
    const auto file = boot.write("config-5.10.0-test", "CONFIG_X=y\n");
    boot.write("config-6.1.0", "CONFIG_Y=m\n");
    // Put back after later rewrites so that the modification time stays equal and only the
    // property under test differs.
    const auto stamp = std::filesystem::last_write_time(file);

    EXPECT_EQ(*description.kernel_config("5.10.0-test\n"), "CONFIG_X=y\n");
    // Same size and modification time: the kept text.
    boot.write("config-5.10.0-test", "CONFIG_Z=y\n");
    // Both texts are 11 bytes long, so with the time restored the rewrite cannot be told from the
    // old file. Getting the old CONFIG_X text back proves that the content was not read again.
    std::filesystem::last_write_time(file, stamp);
    EXPECT_EQ(*description.kernel_config("5.10.0-test\n"), "CONFIG_X=y\n");

    // Only the latest release is kept: asking for 6.1.0 displaces the other text, so the next line
    // reads the file anew and finally sees CONFIG_Z.
    EXPECT_EQ(*description.kernel_config("6.1.0\n"), "CONFIG_Y=m\n");
    EXPECT_EQ(*description.kernel_config("5.10.0-test\n"), "CONFIG_Z=y\n");  // the release changed

    // The text grows from 11 to 13 bytes while the time is restored, leaving size as the only
    // difference.
    boot.write("config-5.10.0-test", "CONFIG_Z=yes\n");
    std::filesystem::last_write_time(file, stamp);
    EXPECT_EQ(*description.kernel_config("5.10.0-test"), "CONFIG_Z=yes\n");  // the size changed

    // Again 13 bytes, so this time the modification time, one second later, is the only
    // difference.
    boot.write("config-5.10.0-test", "CONFIG_W=yes\n");
    std::filesystem::last_write_time(file, stamp + std::chrono::seconds(1));
    EXPECT_EQ(*description.kernel_config("5.10.0-test"), "CONFIG_W=yes\n");  // the time changed

    // The texts of a failed read stay those of get_kernel_config.
    std::filesystem::remove(file);
    EXPECT_EQ(description.kernel_config("5.10.0-test").error().message, "Kernel config not found");
    boot.write("config-5.10.0-test", "CONFIG_\xff\n");
    EXPECT_EQ(description.kernel_config("5.10.0-test").error().message,
              system_info::get_kernel_config("5.10.0-test", boot.path()).error().message);
}

TEST(DeviceDescription, KernelIdentityIsTheRunningKernels) {
    auto identity = system_info::kernel_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    auto release = common::run_process({"uname", "-r"});
    ASSERT_TRUE(release);
    // The identity's release has no line ending, while the output of `uname` does, hence the added
    // newline.
    EXPECT_EQ(identity->release + "\n", release->out);
    EXPECT_EQ(identity->sysname, "Linux");
}

TEST(OperatingSystem, KnownNames) {
    TempDir d;
    // The name is matched without its trailing newline and returned in lower case.
    EXPECT_EQ(api::get_operating_system_name(d.write("ostype", "Linux\n")), "linux");
    EXPECT_EQ(api::get_operating_system_name(d.write("ostype", "Windows\n")), "windows");
    EXPECT_EQ(api::get_operating_system_name(), "linux");  // this machine
}

// EXPECT_EXIT runs each block in a child process, so the exit and the installed logger do not
// reach the test process. The file holding "linux" shows that the match is case-sensitive: only
// "Linux" is accepted, even though "linux" is the value returned for it.
TEST(OperatingSystemDeathTest, UnknownOrUnreadableNamesAreFatal) {
    TempDir d;
    const auto lower = d.write("lower", "linux\n");
    EXPECT_EXIT(
        {
            log::install(log::Level::Info);
            api::get_operating_system_name(lower);
        },
        testing::ExitedWithCode(1),
        testing::HasSubstr("ERROR: Error: QRV-E10004 - The operating system is compatible to run the binary but "
                           "not compatible to proceed with Quorvan. You had linux.\n"));
    // A file that cannot be read ends the process with the same exit code but its own message.
    EXPECT_EXIT(
        {
            log::install(log::Level::Info);
            api::get_operating_system_name(d / "absent");
        },
        testing::ExitedWithCode(1),
        testing::HasSubstr("ERROR: Error: QRV-E10005 - Could not detect the operating system.\n"));
}

}  // namespace
}  // namespace velmora::parts
