#include "common/base64.hpp"
#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/fake_cloud.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(AgentCommandLink, ConnectsOnceOnlineAndAcknowledgesACommand) {
    test::FakeCloud cloud;
    test::AuthenticateRoute auth(cloud);
    test::QueueGateway gateway;
    test::TempDir cwd;
    cwd.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\napi_base_url: " + cloud.base_url() +
                                        "\nqueue_consumer_base_url: " + gateway.consumer_base() + "\n");
    test::AgentProcess agent({"start"}, cwd.path(),
                             {{"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                              {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", "200"},
                              {"LOG_FILTER_LEVEL", "info"}});

    ASSERT_TRUE(agent.wait_for_stderr("INFO: Websocket connection created successfully")) << agent.stderr_text();
    ASSERT_TRUE(gateway.wait_for_upgraded(1));
    const auto conn = gateway.connection(1);
    EXPECT_EQ(conn.path().rfind("/ws/v2/consumer/persistent/public/default/cc-channel/", 0), 0u) << conn.path();
    EXPECT_EQ(conn.query(), "subscriptionType=Key_Shared&receiverQueueSize=50&token=cc-token");

    const auto id = gateway.push(1, R"({"type":"request:program-overview","data":null})");
    ASSERT_TRUE(gateway.wait_until([&](const auto& cs) {
        const auto acks = cs[0].acked_ids();
        return std::find(acks.begin(), acks.end(), id) != acks.end();
    })) << agent.stderr_text();
    EXPECT_EQ(gateway.connection(1).texts().front(), R"({"ack":true,"messageId":")" + id + R"("})");
    EXPECT_TRUE(agent.wait_for_stderr("INFO: Sent ACK for message"));
    // The link pings its connection.
    EXPECT_TRUE(gateway.wait_until([](const auto& cs) { return cs[0].count(test::GatewayFrame::Kind::Ping) >= 1; }));
    EXPECT_EQ(agent.stderr_text().find("cc-token"), std::string::npos);
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace velmora
