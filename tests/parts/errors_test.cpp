#include "parts/errors.hpp"

#include "common/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_line.hpp"

#include <thread>

namespace velmora::parts::errors {
namespace {

TEST(ErrorCode, CodesFollowTheCatalogueIndex) {
    const std::pair<ErrorCode, std::string> cases[] = {
        {ErrorCode::InvalidCredentials, "QRV-E10000 - The provided agent ID and secret are not correct."},
        {ErrorCode::UnknownAuthenticationError, "QRV-E10002 - Unhandled/unknown authentication error."},
        {ErrorCode::OperatingSystemUndetected, "QRV-E10005 - Could not detect the operating system."},
        {ErrorCode::ConfigMissingAgentId, "QRV-E10008 - The configuration YAML file is missing the agent ID key."},
        {ErrorCode::ConfigMissingAgentSecret,
         "QRV-E10009 - The configuration YAML file is missing the Agent secret key."},
        {ErrorCode::RelayChangeNotifyFailed,
         "QRV-E10010 - Cannot notify the server that changes have been made locally related to the "
         "implementation of relay configurations"},
        {ErrorCode::InvalidJsonResponse, "QRV-E10016 - Could not decode response as valid JSON."},
    };
    for (const auto& [c, text] : cases) EXPECT_EQ(coded(c), text);
    // The display form is the message alone.
    EXPECT_EQ(fmt::format("{}", ErrorCode::WireguardUpFailed), "Could not bring up the Wireguard interface.");
}

TEST(FatalErrorDeathTest, WritesOneLineAndExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            log::install(log::Level::Error);
            fatal_error("it broke");
        },
        testing::ExitedWithCode(1), testing::Truly([](const std::string& err) {
            return err.ends_with("\n") && test::is_log_line(err.substr(0, err.size() - 1), "ERROR", "Error: it broke");
        }));
}

TEST(FatalErrorDeathTest, RacingCallersEndTheProcessOnce) {
    EXPECT_EXIT(
        {
            log::install(log::Level::Error);
            std::vector<std::thread> ts;
            for (int i = 0; i < 8; ++i) ts.emplace_back([] { fatal_error("race"); });
            for (auto& t : ts) t.join();
        },
        testing::ExitedWithCode(1), testing::MatchesRegex("[^\n]*Error: race\n"));
}

}  // namespace
}  // namespace velmora::parts::errors
