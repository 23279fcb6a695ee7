/*
 * Runs the two build calls, posting a log line and marking a build completed, against a fake
 * cloud, then compares the returned result, the recorded requests and the captured log. The result
 * is Accepted or Refused once the cloud has answered with a status, and an error when no
 * connection or answer came. An error line that the cloud accepts is followed by a second call
 * that marks the build failed.
 */
#include "parts/api/add_build_log.hpp"
#include "parts/settings.hpp"

#include "api_fixture.hpp"
#include "support/run_async.hpp"

#include <gmock/gmock.h>

namespace velmora::parts::api::add_build_log {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";

class BuildLogTest : public ApiTest {
protected:
    Result<Delivery> add(std::string message, bool is_error) {
        return test::run_async(add_log_to_build_deployment(config_, "build-42", std::move(message), is_error));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST_F(BuildLogTest, AnAcceptedLineIsPrefixedOnTheWireOnly) {
    cloud_.route("POST", kAddLog, Reply::json(200, ""));
    // This route would answer 200 if it were called, so the single recorded request shows that an
    // info line makes no such call.
    cloud_.route("POST", kFailed, Reply::json(200, ""));
    auto r = add("Pulling image \"a\" ✓", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Delivery::Accepted);
    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);  // an info line marks nothing
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, kAddLog);
    // The comparison is on the exact text, so key order, the escaped quotes and the unescaped
    // check mark all count.
    const std::string body =
        R"({"buildId":"build-42","buildLogType":"info","message":"[Agent] Pulling image \"a\" ✓"})";
    EXPECT_EQ(sent[0].body, body);
    auto headers = authenticated_headers();
    // Content-Length comes last and counts bytes, not characters: the check mark alone adds three
    // in UTF-8.
    headers.push_back({"Content-Length", std::to_string(body.size())});
    EXPECT_EQ(sent[0].headers, headers);
    EXPECT_THAT(log_.lines(), ElementsAre("INFO: Informed cloud of build log message: Pulling image \"a\" ✓"));
}

// The second call depends on the outcome of the first, while the returned result speaks for the
// log line alone. With 200 then 500 the result is still Accepted, and the refusal shows up only as
// an ERROR line. The short timeout keeps the stalled rows from waiting long.
TEST_F(BuildLogTest, ErrorLines) {
    ::velmora::parts::settings::update([&](auto& record) { record.call_timeout = 300ms; });
    const std::string accepted = "INFO: Informed cloud of build log message: Image missing";
    struct Row {
        Reply add_log;
        Reply failed;
        std::optional<Delivery> result;  // none: not sent
        std::vector<std::string> requests;
        std::vector<std::string> lines;
    };
    // The 502 row has a status but its body stops midway: the status is enough for Refused, and
    // the reason the body could not be read takes its place in the log line.
    const Row rows[] = {
        {Reply::json(200, "{}"),
         Reply::json(200, "{}"),
         Delivery::Accepted,
         {std::string("POST ") + kAddLog, std::string("POST ") + kFailed},
         {accepted, "INFO: Informed cloud of build deployment failure."}},
        {Reply::json(200, "{}"),
         Reply::json(500, "nope"),
         Delivery::Accepted,
         {std::string("POST ") + kAddLog, std::string("POST ") + kFailed},
         {accepted, "ERROR: Could not inform cloud of build deployment failure; 500, nope."}},
        // The failed-status call that is not answered in time logs nothing.
        {Reply::json(200, "{}"),
         Reply{.stall = Reply::Stall::BeforeHead},
         Delivery::Accepted,
         {std::string("POST ") + kAddLog, std::string("POST ") + kFailed},
         {accepted}},
        // A refused line does not mark the build failed.
        {Reply::json(500, "oops"),
         Reply::json(200, "{}"),
         Delivery::Refused,
         {std::string("POST ") + kAddLog},
         {"ERROR: Could not inform cloud of build log message; 500, oops: Image missing"}},
        {Reply::json(401, R"({"message":"no"})"),
         Reply::json(200, "{}"),
         Delivery::Refused,
         {std::string("POST ") + kAddLog},
         {R"(ERROR: Could not inform cloud of build log message; 401, {"message":"no"}: Image missing)"}},
        {Reply{.status = 502, .body = std::string(600, 'x'), .stall = Reply::Stall::MidBody},
         Reply::json(200, "{}"),
         Delivery::Refused,
         {std::string("POST ") + kAddLog},
         {"ERROR: Could not inform cloud of build log message; 502, <unreadable body: reading the response body from "
          "{base} failed: timed out>: Image missing"}},
        // Not answered: not sent, nothing logged, nothing marked.
        {Reply{.stall = Reply::Stall::BeforeHead},
         Reply::json(200, "{}"),
         std::nullopt,
         {std::string("POST ") + kAddLog},
         {}},
    };
    for (const auto& row : rows) {
        // A new cloud for each row starts with no recorded requests, so the row's list can be
        // compared whole. The configuration has to point at it before add runs.
        test::FakeCloud cloud;
        use_base_url(cloud.base_url());
        cloud.route("POST", kAddLog, row.add_log);
        cloud.route("POST", kFailed, row.failed);
        log_.clear();
        auto r = add("Image missing", true);
        // This stops the test on a mismatch, so below a value in r implies one in row.result to
        // dereference.
        ASSERT_EQ(r.has_value(), row.result.has_value()) << row.add_log.status;
        if (r) {
            EXPECT_EQ(*r, *row.result);
        }
        std::vector<std::string> got;
        for (const auto& q : cloud.requests()) got.push_back(q.method + " " + q.target);
        EXPECT_EQ(got, row.requests) << row.add_log.status;
        auto lines = row.lines;
        // The cloud's address is known only at run time, so the expected text holds a
        // six-character placeholder that is filled in here.
        for (auto& l : lines)
            if (auto at = l.find("{base}"); at != std::string::npos) l.replace(at, 6, cloud.base_url());
        EXPECT_EQ(log_.lines(), lines) << row.add_log.status;
        const auto sent = cloud.requests();
        EXPECT_EQ(sent[0].body, R"({"buildId":"build-42","buildLogType":"error","message":"[Agent] Image missing"})");
        if (sent.size() > 1) {
            EXPECT_EQ(sent[1].body, R"({"buildId":"build-42"})");
        }
    }
}

// A refused connection is reported through the error alone, for info and error lines alike. The
// log is checked once after the loop, so it covers both calls.
TEST_F(BuildLogTest, ALineThatCannotBeSentIsAnErrorWithoutLogLines) {
    use_closed_port();
    for (bool is_error : {false, true}) {
        auto r = add("Done.", is_error);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, testing::HasSubstr("could not connect"));
    }
    EXPECT_THAT(log_.lines(), IsEmpty());
}

// Of these replies only the 200 counts as accepted. The 204 is refused although it is a success
// status, and its empty body explains the bare ending of its log line.
TEST_F(BuildLogTest, MarkCompleted) {
    struct Row {
        Reply reply;
        Delivery result;
        std::string line;
    };
    const Row rows[] = {
        {Reply::json(200, ""), Delivery::Accepted, "INFO: Informed cloud of build deployment completion."},
        {Reply::json(503, "down"), Delivery::Refused,
         "ERROR: Could not inform cloud of build deployment completion; 503, down."},
        {Reply::json(204, ""), Delivery::Refused,
         "ERROR: Could not inform cloud of build deployment completion; 204, ."},
    };
    for (const auto& row : rows) {
        cloud_.route("POST", kCompleted, row.reply);
        log_.clear();
        auto r = test::run_async(mark_build_deployment_as_completed(config_, "build-9"));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, row.result);
        EXPECT_THAT(log_.lines(), ElementsAre(row.line));
        // The fixture's cloud keeps the requests of earlier rows, so the last one is this row's.
        const auto sent = cloud_.requests();
        EXPECT_EQ(sent.back().target, kCompleted);
        EXPECT_EQ(sent.back().body, R"({"buildId":"build-9"})");
    }
    use_closed_port();
    log_.clear();
    EXPECT_FALSE(test::run_async(mark_build_deployment_as_completed(config_, "build-9")));
    EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace velmora::parts::api::add_build_log
