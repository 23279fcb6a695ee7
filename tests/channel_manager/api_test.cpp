// The grant client against the fake cloud.
#include "channel_manager/api.hpp"

#include "parts/config.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::channel_manager::api {
namespace {

using api_response::ChannelGrant;
using testing::ElementsAre;

constexpr const char* kPath = "/agent/authenticated/web-socket-channels";

class ChannelApiClientTest : public testing::Test {
protected:
    // The fake cloud is already built as a member by now, so its base URL can go into the
    // configuration.
    void SetUp() override {
        dir_.write("config/default.yml",
                   "agent_id: agent-7\nagent_secret: s3cr3t\napi_base_url: " + cloud_.base_url() + "\n");
    }

    // Routes the reply first, then builds a client from the configuration as it stands now and
    // waits for its answer. An empty optional means that the client gave no grants.
    std::optional<std::vector<ChannelGrant>> grants(test::Reply reply) {
        cloud_.route("GET", kPath, std::move(reply));
        ChannelApiClient client(config_.load());
        return test::run_async(client.get_channel_grants());
    }

    test::FakeCloud cloud_;
    test::TempDir dir_;
    // Declared after dir_, whose path it takes. SetUp writes the file only after this member is
    // built, so reading it has to wait until a test calls load().
    const parts::config::ConfigSource config_{dir_ / "config/default.yml"};
};

TEST_F(ChannelApiClientTest, AsksWithItsThreeHeadersAndAcceptsAny2xxWithAGrantArray) {
    // The first grant carries an unknown key, "extra", and the second a type that is not a
    // program-log channel. Neither makes the client refuse the answer; sorting out types is left
    // to the channel manager.
    const std::string body =
        R"([{"url":"wss://q/ws/v2/producer/t?token=a","channelName":"program-log-channel-p1",)"
        R"("channelType":{"type":"program-log-channel","programId":"p1"},"extra":1},)"
        R"({"url":"wss://q/x","channelName":"other","channelType":{"type":"metrics","programId":"p2"}}])";
    test::LogCapture logs;
    // Status 201 shows that success is not tied to 200, and the newline and space after the array
    // show that trailing whitespace is accepted.
    const auto got = grants(test::Reply::json(201, body + "\n "));
    ASSERT_TRUE(got) << logs.text();
    EXPECT_THAT(*got, ElementsAre(ChannelGrant{"wss://q/ws/v2/producer/t?token=a",
                                               "program-log-channel-p1",
                                               {"program-log-channel", "p1"}},
                                  ChannelGrant{"wss://q/x", "other", {"metrics", "p2"}}));
    EXPECT_EQ(logs.text(), "");

    const auto request = cloud_.requests_to(kPath).at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    // The headers are compared as a whole, so an additional one, for instance a User-Agent, fails
    // the test just as a missing one does.
    EXPECT_EQ(request.headers, (test::Headers{{"Host", "127.0.0.1:" + std::to_string(cloud_.port())},
                                              {"Accept", "application/json"},
                                              {"Agent-ID", "agent-7"},
                                              {"Agent-Secret", "s3cr3t"}}));
}

TEST_F(ChannelApiClientTest, RefusesAnswersItCannotUseWithTheirLines) {
    struct Row {
        test::Reply reply;
        std::string line;
    };
    const std::string grant = R"({"url":"u","channelName":"n","channelType":{"type":"t","programId":"p"}})";
    // The 204 passes the status check and fails only because an empty body is not JSON, whereas
    // 500 and 404 are refused by status with the body quoted. One bad entry voids the whole
    // answer: in the third row grants[0] is valid, yet no grants are returned because grants[1]
    // lacks a key. Text after the array is refused, unlike whitespace.
    const std::vector<Row> rows = {
        {{204, ""}, "ERROR: Failed to deserialize response: "},
        {test::Reply::json(200, "{}"), "ERROR: Failed to deserialize response: channel grants: expected an array"},
        {test::Reply::json(200, "[" + grant + R"(,{"url":"u","channelName":"n"}])"),
         "ERROR: Failed to deserialize response: channel grants[1]: missing key \"channelType\""},
        {test::Reply::json(200, R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":5}}])"),
         "ERROR: Failed to deserialize response: channel grants[0]: channelType.key \"programId\": "
         "expected a string, found number"},
        {test::Reply::json(200, "[" + grant + "] x"), "ERROR: Failed to deserialize response: "},
        {{500, "down for maintenance"},
         "ERROR: Get channel grants API call failed with status 500 Internal Server Error: Response body: down for "
         "maintenance"},
        {{404, ""}, "ERROR: Get channel grants API call failed with status 404 Not Found: Response body: "},
    };
    for (const auto& row : rows) {
        // A new capture for each row, so that the single line expected below belongs to this row
        // alone.
        test::LogCapture logs;
        EXPECT_FALSE(grants(row.reply)) << row.line;
        ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
        // Only the start is compared, because some rows leave out the parser's own wording after
        // the colon.
        EXPECT_THAT(logs.lines()[0], testing::StartsWith(row.line));
    }
}

TEST_F(ChannelApiClientTest, AnUnreachableCloudIsLoggedAsAFailedSend) {
    // Nothing listens on port 1.
    dir_.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cr3t\napi_base_url: https://127.0.0.1:1\n");
    // The client must be built after the rewrite above, since load() is what brings the
    // unreachable address into it.
    test::LogCapture logs;
    ChannelApiClient client(config_.load());
    EXPECT_FALSE(test::run_async(client.get_channel_grants()));
    ASSERT_EQ(logs.lines().size(), 1u);
    // The rest of the line is the transport's own error text, which the test leaves open.
    EXPECT_THAT(logs.lines()[0], testing::StartsWith("ERROR: Failed to send request: "));
}

}  // namespace
}  // namespace velmora::channel_manager::api
