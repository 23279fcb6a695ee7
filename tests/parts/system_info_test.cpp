#include "parts/system_info.hpp"

#include "common/log.hpp"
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
    bin.write("uname",
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  -a) printf 'Linux edge \\377 5.10.0-test aarch64\\n';;\n"
              "  -r) printf '5.10.0-test\\n'; echo ignored >&2; exit 3;;\n"
              "esac\n",
              std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
    auto r = system_info::get_uname_info();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, "Linux edge \xEF\xBF\xBD 5.10.0-test aarch64\n");
    EXPECT_EQ(r->second, "5.10.0-test\n");  // exit status and standard error are not looked at
}

TEST(UnameInfo, FailsWhenUnameCannotStart) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_FALSE(system_info::get_uname_info());
}

TEST(KernelConfig, ReadsTheReleaseFileTrimmed) {
    TempDir boot;
    boot.write("config-5.10.0-test", "CONFIG_X=y\n");
    auto r = system_info::get_kernel_config(" 5.10.0-test\n", boot.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "CONFIG_X=y\n");

    auto missing = system_info::get_kernel_config("6.1.0", boot.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Kernel config not found");

    boot.write("config-bad", "CONFIG_\xff\n");
    EXPECT_FALSE(system_info::get_kernel_config("bad", boot.path()));
}

TEST(OperatingSystem, KnownNames) {
    TempDir d;
    EXPECT_EQ(api::get_operating_system_name(d.write("ostype", "Linux\n")), "linux");
    EXPECT_EQ(api::get_operating_system_name(d.write("ostype", "Windows\n")), "windows");
    EXPECT_EQ(api::get_operating_system_name(), "linux");  // this machine
}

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
