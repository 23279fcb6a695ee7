#include "parts/terminal_tunnel/gateway.hpp"
#include "parts/terminal_tunnel/keepalive.hpp"
#include "parts/terminal_tunnel/pulsar.hpp"

#include "parts/tunnel/connection_loop.hpp"
#include "support/config_file.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmora::parts::terminal_tunnel {
namespace {

using namespace std::chrono_literals;
using edge_terminal::Bytes;
using testing::ElementsAre;

TEST(RequireWss, AcceptsOnlyAPlainWssBaseAndShowsNoSecretOfARefusedOne) {
    struct Case {
        std::string url;
        std::optional<std::string> accepted;  // none: refused
        std::string shown;                    // in the refusal's log line
    };
    const Case cases[] = {
        {"wss://q.example/ws/v2/consumer", "wss://q.example/ws/v2/consumer", ""},
        {"wss://q.example:8443/ws///", "wss://q.example:8443/ws", ""},
        {"wss://q.example/", "wss://q.example", ""},
        {"WSS://Q.example/ws", "WSS://Q.example/ws", ""},
        {"ws://q.example/ws", std::nullopt, "ws://q.example/ws"},
        {"https://q.example/ws/", std::nullopt, "https://q.example/ws/"},
        {"not a url", std::nullopt, "not a url"},
        {"", std::nullopt, ""},
        {"///", std::nullopt, "///"},
        {"wss://q.example/ws?token=s3cret", std::nullopt, "wss://q.example/ws?***"},
        {"wss://q.example/ws?", std::nullopt, "wss://q.example/ws?***"},
        {"wss://q.example/ws#s3cret", std::nullopt, "wss://q.example/ws#***"},
        {"wss://user:s3cret@q.example/ws", std::nullopt, "wss://***@q.example/ws"},
        {"wss://user:s3cret@q.example", std::nullopt, "wss://***@q.example"},
        {"wss://q.example/a b?token=s3cret", std::nullopt, "wss://q.example/a b?***"},
        {"wss://q.example/ws\n", std::nullopt, "wss://q.example/ws\\n"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(require_wss("produce", c.url), c.accepted) << c.url;
        if (c.accepted) {
            EXPECT_EQ(log.text(), "") << c.url;
        } else {
            EXPECT_THAT(log.lines(), ElementsAre("ERROR: Terminal tunnel: refusing non-wss produce URL: " + c.shown))
                << c.url;
        }
    }
}

TEST(PlanRoute, TakesTopicsAndGatewaysFromTheGrantOrFallsBackAndEncodesTheUrls) {
    test::TempDir dir;
    const auto config = test::use_config(dir, {{"queue_consumer_base_url", "wss://c.example/cfg"},
                                               {"queue_producer_base_url", "wss://p.example/cfg"}})
                            .load();
    test::LogCapture log;

    const api::TerminalTunnelResponse bare{std::nullopt, "req tok/+",  std::nullopt,
                                           "resp&tok",   std::nullopt, std::nullopt};
    auto route = plan_route("agent-7", bare, config);
    ASSERT_TRUE(route);
    EXPECT_EQ(consumer_url(*route, bare.requests_token),
              "wss://c.example/cfg/terminal-requests-agent-7/terminal-agent-terminal-requests-agent-7"
              "?subscriptionType=Key_Shared&receiverQueueSize=100&token=req+tok%2F%2B");
    EXPECT_EQ(producer_url(*route, bare.responses_token),
              "wss://p.example/cfg/terminal-responses-agent-7?token=resp%26tok");

    const api::TerminalTunnelResponse full{
        "tenant/ns/req topic", "r", "tenant/ns/r\xc3\xa9sp", "p", "wss://c.example/base//", "wss://p.example/base"};
    route = plan_route("agent-7", full, config);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->subscription, "terminal-agent-tenant/ns/req topic");
    EXPECT_EQ(consumer_url(*route, "r"),
              "wss://c.example/base/tenant/ns/req%20topic/terminal-agent-tenant%2Fns%2Freq%20topic"
              "?subscriptionType=Key_Shared&receiverQueueSize=100&token=r");
    EXPECT_EQ(producer_url(*route, "p"), "wss://p.example/base/tenant/ns/r%C3%A9sp?token=p");

    EXPECT_THAT(log.lines(),
                ElementsAre("INFO: Terminal tunnel gateways: consume=wss://c.example/cfg produce=wss://p.example/cfg "
                            "(from_grant=false, channels_from_grant=false)",
                            "INFO: Terminal tunnel gateways: consume=wss://c.example/base produce=wss://p.example/base "
                            "(from_grant=true, channels_from_grant=true)"));
}

TEST(PulsarMessages, UnwrapsAnEnvelopeStrictlyAndWrapsOneAsBase64) {
    auto ok =
        unwrap_bytes_from_pulsar(R"({"publishTime":"t","payload":"AAH/","messageId":"CAEQ\u00e9\"x","key":null})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->first, (Bytes{0x00, 0x01, 0xFF}));
    EXPECT_EQ(ok->second, "CAEQ\xc3\xa9\"x");
    auto empty = unwrap_bytes_from_pulsar(R"({"payload":"","messageId":""})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());

    const std::pair<std::string, std::string> refused[] = {
        {"not json", "invalid JSON at byte 2"},
        {R"(["payload","messageId"])", "consumer message: expected an object, found array"},
        {R"({"messageId":"m"})", "missing key \"payload\""},
        {R"({"payload":"AAE="})", "missing key \"messageId\""},
        {R"({"payload":7,"messageId":"m"})", "key \"payload\": expected a string, found number"},
        {R"({"payload":"AAE=","messageId":1})", "key \"messageId\": expected a string, found number"},
        {R"({"payload":"%%%%","messageId":"m"})", "invalid byte 37 at offset 0"},
        {R"({"payload":"AAE","messageId":"m"})", ""},
        {R"({"payload":"AA-_","messageId":"m"})", ""},
        {R"({"payload":"AAE=","payload":"AAE=","messageId":"m"})", ""},
        {R"({"payload":"AAE=","messageId":"m"} x)", ""},
    };
    for (const auto& [text, error] : refused) {
        auto r = unwrap_bytes_from_pulsar(text);
        ASSERT_FALSE(r) << text;
        if (!error.empty()) {
            EXPECT_EQ(r.error().message, error) << text;
        }
    }

    const Bytes envelope{0x02, 0x01, 0xFB, 0xFF};
    EXPECT_EQ(wrap_bytes_for_pulsar(envelope), R"({"payload":"AgH7/w=="})");
}

TEST(TcpKeepAlive, IsSwitchedOnUnderTheTlsLayerWithTheTunnelsPeriods) {
    test::QueueGateway gateway;
    test::TestRuntime rt;
    test::LogCapture log(log::Level::Debug);
    auto ws = rt.run(common::ws::WebSocket::connect(gateway.url("/q"), tunnel::kTunnelSocketLimits));
    ASSERT_TRUE(ws) << ws.error().message;
    rt.run(enable_tcp_keepalive(*ws, "consumer"));
    int on = 0, idle = 0, interval = 0;
    auto read = rt.run(ws->with_tcp_handle([&](int fd) -> Result<void> {
        socklen_t size = sizeof(int);
        if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size) != 0 ||
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) != 0 ||
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size) != 0)
            return fail("getsockopt");
        return {};
    }));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 60);
    EXPECT_EQ(interval, 15);
    EXPECT_THAT(log.lines(), ElementsAre("DEBUG: Terminal tunnel: TCP keepalive enabled on consumer"));

    auto refused = set_tcp_keepalive(-1, kKeepAliveIdle, kKeepAliveInterval);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "setsockopt(TCP_KEEPIDLE): Bad file descriptor");
}

}  // namespace
}  // namespace velmora::parts::terminal_tunnel
