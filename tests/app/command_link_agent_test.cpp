#include "common/base64.hpp"
#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/piped_child.hpp"
#include "support/queue_gateway.hpp"
#include "terminal/hex.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The id of the first upgraded connection whose path holds `part` (the
// agent's tunnels connect to the same gateway); 0 when there is none yet.
std::size_t connection_with(const std::vector<test::GatewayConnection>& cs, std::string_view part) {
    for (const auto& c : cs)
        if (c.upgraded && c.path().find(part) != std::string::npos) return c.id;
    return 0;
}

// The agent with agent id "agent-1", online soon, whose queue is `gateway`.
std::unique_ptr<test::AgentProcess> start_agent(const test::FakeCloud& cloud, const test::QueueGateway& gateway,
                                                test::TempDir& cwd) {
    test::write_config(cwd, {{"agent_id", "agent-1"},
                             {"api_base_url", cloud.base_url()},
                             {"queue_consumer_base_url", gateway.consumer_base()},
                             {"queue_producer_base_url", gateway.producer_base()}});
    return std::make_unique<test::AgentProcess>(std::vector<std::string>{"start"}, cwd.path(),
                                                std::map<std::string, std::optional<std::string>>{
                                                    {"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                                                    {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", "200"},
                                                    {"LOG_FILTER_LEVEL", "info"}});
}

TEST(AgentCommandLink, ConnectsOnceOnlineAndAcknowledgesACommand) {
    test::FakeCloud cloud;
    test::AuthenticateRoute auth(cloud);
    test::QueueGateway gateway;
    test::TempDir cwd;
    const auto agent_process = start_agent(cloud, gateway, cwd);
    auto& agent = *agent_process;

    ASSERT_TRUE(agent.wait_for_stderr("INFO: Websocket connection created successfully")) << agent.stderr_text();
    std::size_t cc = 0;
    ASSERT_TRUE(gateway.wait_until([&](const auto& cs) { return (cc = connection_with(cs, "/cc-channel/")) != 0; }));
    const auto conn = gateway.connection(cc);
    EXPECT_EQ(conn.path().rfind("/ws/v2/consumer/persistent/public/default/cc-channel/", 0), 0u) << conn.path();
    EXPECT_EQ(conn.query(), "subscriptionType=Key_Shared&receiverQueueSize=50&token=cc-token");

    const auto id = gateway.push(cc, R"({"type":"request:program-overview","data":null})");
    ASSERT_TRUE(gateway.wait_until([&](const auto& cs) {
        const auto acks = cs[cc - 1].acked_ids();
        return std::find(acks.begin(), acks.end(), id) != acks.end();
    })) << agent.stderr_text();
    EXPECT_EQ(gateway.connection(cc).texts().front(), R"({"ack":true,"messageId":")" + id + R"("})");
    EXPECT_TRUE(agent.wait_for_stderr("INFO: Sent ACK for message"));
    // The link pings its connection.
    EXPECT_TRUE(
        gateway.wait_until([&](const auto& cs) { return cs[cc - 1].count(test::GatewayFrame::Kind::Ping) >= 1; }));
    EXPECT_EQ(agent.stderr_text().find("cc-token"), std::string::npos);
    EXPECT_TRUE(agent.running());
}

TEST(AgentSolvaneTunnel, ForwardsARequestOnceOnline) {
    test::FakeCloud cloud;
    test::AuthenticateRoute auth(cloud);
    test::QueueGateway gateway;
    test::FakeCloud target(test::FakeCloud::Options{.tls = false});
    target.route("GET", "/hello", test::Reply{200, "hello"});
    test::TempDir cwd;
    const auto agent_process = start_agent(cloud, gateway, cwd);
    auto& agent = *agent_process;

    ASSERT_TRUE(agent.wait_for_stderr("INFO: Solvane tunnel starting for agent_id=agent-1")) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for_stderr("INFO: Solvane tunnel connected")) << agent.stderr_text();
    std::size_t consumer = 0;
    std::size_t producer = 0;
    ASSERT_TRUE(gateway.wait_until([&](const auto& cs) {
        consumer = connection_with(cs, "/solvane-requests-agent-1/agent-agent-1");
        producer = connection_with(cs, "/solvane-upstream");
        return consumer != 0 && producer != 0;
    }));
    const std::string request = R"({"type":"request","request_id":"r-1","guid":"g","forward_url":")" +
                                target.base_url() + R"(","method":"get","path":"/hello","headers":{}})";
    const auto id = gateway.push(consumer, request);
    ASSERT_TRUE(gateway.wait_until([&](const auto& cs) { return !cs[producer - 1].texts().empty(); }))
        << agent.stderr_text();
    EXPECT_EQ(gateway.connection(consumer).acked_ids(), std::vector<std::string>{id});
    const auto reply = nlohmann::json::parse(gateway.connection(producer).texts().front());
    EXPECT_EQ(reply["context"], "r-1");
    const auto inner = nlohmann::json::parse(
        *common::base64::decode_to_string(reply["payload"].get<std::string>(), common::base64::kStandard));
    EXPECT_EQ(inner["status"], 200);
    EXPECT_EQ(inner["body"], common::base64::encode("hello", common::base64::kStandard));
    EXPECT_TRUE(agent.running());
}

// The agent online with its terminal tunnel connected to the gateway.
class AgentTerminalTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = start_agent(cloud_, gateway_, cwd_);
        ASSERT_TRUE(agent_->wait_for_stderr("INFO: Terminal tunnel connected (term-req / term-resp)", 30s))
            << agent_->stderr_text();
        ASSERT_TRUE(gateway_.wait_until([&](const auto& cs) {
            consumer_ = connection_with(cs, "/term-req/terminal-agent-term-req");
            producer_ = connection_with(cs, "/term-resp");
            return consumer_ != 0 && producer_ != 0;
        }));
        // The key pair the agent enrolled, as the cloud learns it.
        const std::string config = test::read_file(cwd_ / "config/default.yml");
        const auto at = config.find("noise_public_key:");
        ASSERT_NE(at, std::string::npos) << config;
        const auto start = config.find_first_of("0123456789abcdef", at + 17);
        key_ = config.substr(start, config.find_first_not_of("0123456789abcdef", start) - start);
        ASSERT_EQ(key_.size(), 64u) << config;
    }

    // Runs a cloud-side client of its own, written apart from the agent
    // (Noise, envelopes, frames and tokens), with `args` after the key and
    // the secret; the test carries its envelopes to and from the gateway.
    // The Debian interpreter has python3-dissononce. What the client saw;
    // none if it did not finish.
    std::optional<nlohmann::json> run_client(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(APP_TEST_DIR) + "/terminal_client.py", key_,
                                      "s3cr3t"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::PipedChild client(std::move(argv));
        if (!client.ok()) return std::nullopt;
        std::size_t given = 0;  // producer messages handed to the client
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < end) {
            while (auto l = client.read_line(20ms)) {
                if (l->rfind("send ", 0) == 0) {
                    const auto envelope = edge_terminal::test::from_hex(std::string_view(*l).substr(5));
                    gateway_.push(consumer_, std::string(envelope.begin(), envelope.end()));
                    ++pushed_;
                } else if (l->rfind("result ", 0) == 0) {
                    return nlohmann::json::parse(l->substr(7));
                }
            }
            const auto texts = gateway_.connection(producer_).texts();
            for (; given < texts.size(); ++given) {
                const auto message = nlohmann::json::parse(texts[given]);
                const auto envelope = common::base64::decode_to_string(message.at("payload").get<std::string>(),
                                                                       common::base64::kStandard);
                if (!envelope) return std::nullopt;
                client.write_line(edge_terminal::test::to_hex(edge_terminal::test::bytes_of(*envelope)));
            }
        }
        return std::nullopt;
    }

    test::FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};  // the terminal grant: "term-req" and "term-resp"
    test::QueueGateway gateway_;
    test::TempDir cwd_;
    std::unique_ptr<test::AgentProcess> agent_;
    std::size_t consumer_ = 0;
    std::size_t producer_ = 0;
    std::string key_;
    std::size_t pushed_ = 0;  // envelopes the client sent
};

TEST_F(AgentTerminalTunnel, AnIndependentClientRunsAShellAndIsRefusedWithoutAValidToken) {
    EXPECT_EQ(gateway_.connection(consumer_).query(),
              "subscriptionType=Key_Shared&receiverQueueSize=100&token=term-req-token");
    EXPECT_NE(cloud_.requests_to("/agent/authenticate").back().body.find(key_), std::string::npos);

    const auto result = run_client({});
    ASSERT_TRUE(result) << agent_->stderr_text();
    EXPECT_EQ(result->at("handshake_answer_bytes"), 48);
    EXPECT_EQ(result->at("valid"), 0) << *result;
    EXPECT_EQ(result->at("result"), "42:/root:xterm-256color");
    EXPECT_EQ(result->at("fds"), "0,1,2,");
    for (const char* refused : {"bad_signature", "expired", "wrong_session", "no_token", "replayed"})
        EXPECT_EQ(result->at(refused), 1) << refused;
    EXPECT_EQ(result->at("first_use"), 0);
    EXPECT_EQ(result->at("pings"), nlohmann::json::array({"are you there"}));
    EXPECT_EQ(result->at("counters"), nlohmann::json::array({result->at("handshake_counter")}));
    // Every envelope the client sent was acknowledged.
    EXPECT_TRUE(gateway_.wait_until([&](const auto& cs) { return cs[consumer_ - 1].acked_ids().size() == pushed_; }));
    EXPECT_TRUE(agent_->wait_for_stderr("INFO: Terminal: received first inbound frame"));
    EXPECT_TRUE(
        agent_->wait_for_stderr("INFO: Terminal: sent first outbound frame (70 bytes) — agent→browser path live"));
    EXPECT_TRUE(agent_->running());
}

TEST_F(AgentTerminalTunnel, HandshakesAloneTakeNoSlotFromAClientWithATokenNorEndItsShell) {
    // Four peers that only handshake, then a client with a token, whose
    // tunnel id then gets a handshake that fails.
    const auto result = run_client({"slots"});
    ASSERT_TRUE(result) << agent_->stderr_text();
    EXPECT_EQ(result->at("admitted"), 0) << *result;
    EXPECT_EQ(result->at("after_garbage"), "42") << *result;
    EXPECT_TRUE(agent_->wait_for_stderr(
        "WARN: terminal: all 4 tunnels taken; dropping the oldest one without an admitted session"));
    EXPECT_TRUE(agent_->running());
}

}  // namespace
}  // namespace velmora
