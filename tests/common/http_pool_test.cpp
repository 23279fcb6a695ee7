#include "common/http_client.hpp"
#include "common/http_pool.hpp"

#include "common/net.hpp"
#include "common/tls.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace velmora::common::http {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::Reply;
using testing::HasSubstr;

// A client on a pool of its own, and a runtime that outlives its calls (the
// idle connections wait on it).
class PoolTest : public testing::Test {
protected:
    explicit PoolTest(PoolOptions options = {})
        : pool_(std::make_shared<ConnectionPool>(options)),
          client_(tls::client_context(), net::Resolver::shared(), pool_) {}
    // The idle connections close before their runtime stops.
    ~PoolTest() override {
        client_ = Client();
        pool_.reset();
        cloud_.wait_for_open_connections(0);
    }

    Result<Response> send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                          Clock::duration timeout = 5s) {
        Options o;
        o.timeout = timeout;
        o.max_body = 1000;
        Request request{std::move(method), cloud_.base_url() + path, {{"Accept", "application/json"}}, std::move(body)};
        return runtime_.run(client_.send(std::move(request), o));
    }

    // The connection that the request to `path` (the last one there) came on.
    std::size_t connection_of(std::string_view path) const {
        const auto got = cloud_.requests_to(path);
        return got.empty() ? 0 : got.back().connection;
    }

    FakeCloud cloud_;
    test::TestRuntime runtime_;
    std::shared_ptr<ConnectionPool> pool_;
    Client client_;
};

TEST_F(PoolTest, CallsInARowGoOverOneConnectionAsTheyWouldOverTheirOwn) {
    cloud_.route("POST", "/a", Reply::json(200, "{}"));
    cloud_.route("GET", "/b", Reply::json(200, "[1]"));
    auto first = send("POST", "/a", "{\"k\":1}");
    auto second = send("GET", "/b");
    auto third = send("POST", "/a", "{\"k\":2}");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "{}");
    EXPECT_EQ(second->body, "[1]");

    const auto got = cloud_.requests();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) EXPECT_EQ(r.connection, got[0].connection) << r.target;
    EXPECT_EQ(cloud_.open_connections(), 1u);
    // The wire form is that of a call on a connection of its own: no
    // "Connection" header, the body framed by its length.
    const std::string host = "127.0.0.1:" + std::to_string(cloud_.port());
    EXPECT_EQ(got[2].headers, (Headers{{"Host", host}, {"Accept", "application/json"}, {"Content-Length", "7"}}));
    EXPECT_EQ(got[2].body, "{\"k\":2}");
    EXPECT_EQ(got[1].headers, (Headers{{"Host", host}, {"Accept", "application/json"}}));
}

TEST_F(PoolTest, ACallAfterTheServerClosedTheIdleConnectionGoesOnANewOne) {
    cloud_.route("POST", "/a", Reply::json(200, "{}"));
    ASSERT_TRUE(send("POST", "/a", "1"));
    const auto before = connection_of("/a");
    cloud_.close_idle_connections();
    auto again = send("POST", "/a", "2");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status, 200u);
    EXPECT_NE(connection_of("/a"), before);
    // Sent once: nothing of it went on the closed connection.
    const auto got = cloud_.requests_to("/a");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "2");
}

// After these answers the connection cannot carry another request.
TEST_F(PoolTest, AConnectionThatCannotCarryAnotherRequestIsNotKept) {
    struct Row {
        const char* name;
        Reply reply;
    };
    const Row rows[] = {
        {"the server says it closes", Reply{200, "{}", {{"Connection", "close"}}}},
        // The rest of the body would be read as the next answer.
        {"a body over the limit", Reply{200, std::string(5000, 'x')}},
        {"an answer that never came", Reply{.stall = Reply::Stall::BeforeHead}},
    };
    cloud_.route("GET", "/next", Reply::json(200, "{}"));
    for (const auto& row : rows) {
        cloud_.route("GET", "/first", row.reply);
        (void)send("GET", "/first", std::nullopt, 500ms);
        auto next = send("GET", "/next");
        ASSERT_TRUE(next) << row.name << ": " << next.error().message;
        EXPECT_EQ(next->body, "{}") << row.name;
        EXPECT_NE(connection_of("/next"), connection_of("/first")) << row.name;
    }
}

TEST_F(PoolTest, EveryCallKeepsItsOwnDeadlineOnAKeptConnection) {
    cloud_.route("GET", "/quick", Reply::json(200, "{}"));
    cloud_.route("GET", "/silent", Reply{.stall = Reply::Stall::BeforeHead});
    ASSERT_TRUE(send("GET", "/quick"));
    const auto start = Clock::now();
    auto silent = send("GET", "/silent", std::nullopt, 300ms);
    ASSERT_FALSE(silent);
    EXPECT_THAT(silent.error().message, HasSubstr("timed out"));
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(connection_of("/silent"), connection_of("/quick"));
}

class SmallPoolTest : public PoolTest {
protected:
    // An idle time long enough that a slow (sanitizer, loaded) run still sees
    // both kept connections before it ends.
    SmallPoolTest() : PoolTest(PoolOptions{2, 3s}) {}
};

TEST_F(SmallPoolTest, KeepsAtMostTwoIdleConnectionsForTheIdleTimeOnly) {
    cloud_.route("GET", "/slow", Reply{.body = "ok", .delay = 200ms});
    auto three = [&]() -> boost::asio::awaitable<std::tuple<Result<Response>, Result<Response>, Result<Response>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        Options o;
        o.timeout = 5s;
        Request r{"GET", cloud_.base_url() + "/slow", {}, std::nullopt};
        auto all = client_.send(r, o) && client_.send(r, o) && client_.send(r, o);
        co_return co_await std::move(all);
    };
    auto [a, b, c] = runtime_.run(three());
    ASSERT_TRUE(a && b && c);
    std::set<std::size_t> connections;
    for (const auto& r : cloud_.requests()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 3u);
    // The third to come back is closed at once, the other two when idle too long.
    EXPECT_TRUE(cloud_.wait_for_open_connections(2, 800ms)) << cloud_.open_connections();
    EXPECT_TRUE(cloud_.wait_for_open_connections(0, 10s)) << cloud_.open_connections();
    // And a new call opens a new one.
    ASSERT_TRUE(send("GET", "/slow"));
    EXPECT_EQ(connections.count(connection_of("/slow")), 0u);
}

}  // namespace
}  // namespace velmora::common::http
