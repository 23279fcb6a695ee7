/*
 * Exercises the authenticated calls of AgentApi against a fake cloud. Fetching the programs yields
 * a list for a 200 with a decodable body; the other outcomes tested give no value and one log
 * line, whose wording depends on whether decoding failed, the cloud answered 401 or something else
 * went wrong. The last test installs a connection pool and checks that successive calls reuse one
 * connection.
 */
#include "parts/api/agent_api.hpp"
#include "parts/settings.hpp"

#include "api_fixture.hpp"
#include "support/run_async.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

namespace velmora::parts::api {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

constexpr const char* kPrograms = "/agent/authenticated/programs";
const std::string kUnknown = "ERROR: Error: QRV-E10002 - Unhandled/unknown authentication error.";
// The reason is appended to this. The doubled full stop is expected: the sentence ends with one
// and the decode text is joined on with another.
const std::string kDecode =
    "ERROR: QRV-E10002 - Unhandled/unknown authentication error.. Could not decode programs response body: ";

using ProgramsTest = ApiTest;

TEST_F(ProgramsTest, DecodesTheListInTheCloudsOrder) {
    // Unknown keys are skipped, the order of keys within a program does not matter, and a missing
    // hardRealtime reads as false.
    cloud_.route("GET", kPrograms,
                 Reply::json(200, R"({"programs":[{"id":"p1","name":"One","hardRealtime":true,"extra":{"a":1}},)"
                                  R"({"name":"Two","id":"p2"}],"unknown":[1]})"));
    auto r = test::run_async(AgentApi::fresh(config_).get_device_programs());
    ASSERT_TRUE(r);
    EXPECT_THAT(r->programs, ElementsAre(DeviceProgram{"p1", "One", true}, DeviceProgram{"p2", "Two", false}));
    EXPECT_THAT(log_.lines(), IsEmpty());

    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, kPrograms);
    // The exact match also shows that a GET without a body sends no Content-Length.
    EXPECT_EQ(sent[0].headers, authenticated_headers());
    EXPECT_EQ(sent[0].body, "");
}

// A 401 is logged with the message from its body, or with why that body could not be decoded. A
// 404 or 201 with a valid list still counts as unknown, and a reply that does not come in time
// logs that same line.
TEST_F(ProgramsTest, EveryOtherOutcomeFailsWithItsLogLine) {
    ::velmora::parts::settings::update([&](auto& record) { record.call_timeout = 300ms; });
    struct Row {
        Reply reply;
        // A plain string converts to an exact match; StartsWith serves the lines whose tail
        // carries parser or transport detail.
        testing::Matcher<std::string> line;
    };
    const Row rows[] = {
        {Reply::json(200, R"({"programs":[{"id":"p1"}]})"), kDecode + "programs[0]: missing key \"name\""},
        {Reply::json(200, R"({"programs":[{"id":"p1","name":"n","hardRealtime":"yes"}]})"),
         kDecode + "programs[0]: key \"hardRealtime\": expected a boolean, found string"},
        {Reply::json(200, R"({"programs":[{"id":7,"name":"n"}]})"),
         kDecode + "programs[0]: key \"id\": expected a string, found number"},
        {Reply::json(200, R"({"programs":[],"programs":[]})"), kDecode + "duplicate key \"programs\""},
        {Reply::json(200, R"({"programs":[{"id":"a","name":"b","id":"c"}]})"), kDecode + "duplicate key \"id\""},
        {Reply::json(200, R"({"programs":{}})"), kDecode + "key \"programs\": expected an array, found object"},
        {Reply::json(200, R"({})"), kDecode + "missing key \"programs\""},
        {Reply::json(200, "[]"), kDecode + "response: expected an object, found array"},
        {Reply::json(200, "<html>"), StartsWith(kDecode + "invalid JSON at byte")},
        {Reply{.body = std::string(600, 'x'), .stall = Reply::Stall::MidBody},
         StartsWith(kDecode + "reading the response body")},
        {Reply::json(401, R"({"message":"Agent is disabled"})"), "ERROR: Error: Agent is disabled"},
        {Reply::json(401, R"({"error":"x"})"), "ERROR: Error: 401 with an undecodable body: missing key \"message\""},
        {Reply::json(401, ""), StartsWith("ERROR: Error: 401 with an undecodable body: invalid JSON at byte")},
        {Reply::json(404, R"({"programs":[]})"), kUnknown},
        {Reply::json(201, R"({"programs":[]})"), kUnknown},
        {Reply{.status = 302, .headers = {{"Location", "/agent/authenticated/programs"}}}, kUnknown},
        {Reply::json(500, "oops"), kUnknown},
        {Reply{.stall = Reply::Stall::BeforeHead}, kUnknown},
    };
    for (const auto& row : rows) {
        log_.clear();
        cloud_.route("GET", kPrograms, row.reply);
        auto r = test::run_async(AgentApi::fresh(config_).get_device_programs());
        EXPECT_FALSE(r) << row.reply.body;
        const auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u) << row.reply.body;
        EXPECT_THAT(lines[0], row.line) << row.reply.body;
        EXPECT_EQ(lines[0].find("404"), std::string::npos);
    }
}

// Unlike posting a build log line, which stays silent when no connection can be made, this call
// logs.
TEST_F(ProgramsTest, AFailedSendLogsTheCodedError) {
    use_closed_port();
    auto r = test::run_async(AgentApi::fresh(config_).get_device_programs());
    EXPECT_FALSE(r);
    EXPECT_THAT(log_.lines(), ElementsAre(kUnknown));
}

using CloudConnectionsTest = ApiTest;

TEST_F(CloudConnectionsTest, CallsShareTheKeptAliveConnectionsOnceTheAgentSetsThemUp) {
    cloud_.route("GET", kPrograms, Reply::json(200, R"({"programs":[]})"));
    cloud_.route("POST", "/agent/authenticated/programs/report-status", Reply::json(200, "{}"));
    // One runtime serves all three calls, so a connection opened by the first can still be used by
    // the next two.
    test::TestRuntime runtime;
    // The pool is set outside any AgentApi, so it has to be removed again or later tests would use
    // it too. The destructor does so even when an ASSERT leaves the test early, and it runs before
    // the runtime is destroyed, because shared is declared after it.
    struct Shared {
        Shared() { use_cloud_connections(std::make_shared<common::http::ConnectionPool>()); }
        ~Shared() { use_cloud_connections(nullptr); }
    } shared;

    ASSERT_TRUE(runtime.run(AgentApi::fresh(config_).get_device_programs()));
    auto posted =
        runtime.run(AgentApi::fresh(config_).post_authenticated("/agent/authenticated/programs/report-status", "{}"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200u);
    ASSERT_TRUE(runtime.run(AgentApi::fresh(config_).get_device_programs()));

    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 3u);
    // Equal values mean that the GET, the POST and the second GET travelled over the same
    // connection.
    for (const auto& r : sent) EXPECT_EQ(r.connection, sent[0].connection) << r.target;
    EXPECT_EQ(sent[2].headers, authenticated_headers());
}

}  // namespace
}  // namespace velmora::parts::api
