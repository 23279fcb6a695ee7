// The container conventions of a deployment: labels, host settings, banner.
#include "parts/deploy/container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::deploy::container {
namespace {

TEST(DeploymentBannerTest, WritesUtcWithANumericOffsetAndTheFewestFractionDigits) {
    const std::int64_t s = 1'772'359'200;  // 2026-03-01T10:00:00Z
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0, "2026-03-01T10:00:00+00:00"},
        {500'000'000, "2026-03-01T10:00:00.500+00:00"},
        {120'000, "2026-03-01T10:00:00.000120+00:00"},
        {7, "2026-03-01T10:00:00.000000007+00:00"},
    };
    for (const auto& [nanos, time] : rows) {
        EXPECT_EQ(deployment_banner({s, nanos}, "b-9"),
                  std::string(time) + " ########### Deployment ID b-9 Deployed #############");
    }
}

TEST(ContainerLabelsTest, OnlyAnAbsentValueReadsNone) {
    manifest::DeploymentManifest m;
    m.program.name = "Demo";
    m.accessibility.is_visible_on_device_app_screen = true;
    m.accessibility.app_icon = "";
    EXPECT_EQ(build_container_labels(m), (std::map<std::string, std::string>{{"qrv.app.isVisible", "true"},
                                                                             {"qrv.app.appUrl", "none"},
                                                                             {"qrv.app.appIcon", ""},
                                                                             {"qrv.app.appName", "Demo"}}));
}

}  // namespace
}  // namespace velmora::parts::deploy::container
