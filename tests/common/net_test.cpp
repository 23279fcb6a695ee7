/*
 * Checks how URLs are split into endpoints and how name lookups and connections keep to a
 * deadline. The resolver gets a fake lookup function that a test can stall or slow down for single
 * names, so no real DNS is involved. Each call to resolve runs as a coroutine, while the lookup
 * itself blocks a thread of the resolver's pool. The fake's state is shared between the test and
 * those threads under one mutex. Held names must be released before the resolver is destroyed,
 * because it waits for its threads.
 */
#include "common/net.hpp"

#include "common/tls.hpp"
#include "support/loopback_server.hpp"
#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace velmora::common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(NetEndpoint, TakesTheUrlApart) {
    struct Row {
        std::string url;
        Protocol protocol;
        Endpoint want;
    };
    // The port is always present in the origin but left out of the host header when it is the
    // scheme's default, as with 443 and 80 here. IPv6 brackets are dropped from the host and kept
    // in the header and origin. The fragment is cut, an empty path becomes "/", and percent
    // escapes and letter case stay as written.
    const std::vector<Row> rows = {
        {"https://Cloud.example/a/b?x=%2B#part",
         Protocol::Http,
         {true, "Cloud.example", 443, "Cloud.example", "/a/b?x=%2B", "https://Cloud.example:443"}},
        {"http://10.0.0.1:8080",
         Protocol::Http,
         {false, "10.0.0.1", 8080, "10.0.0.1:8080", "/", "http://10.0.0.1:8080"}},
        {"wss://[::1]:8443?token=t",
         Protocol::WebSocket,
         {true, "::1", 8443, "[::1]:8443", "/?token=t", "wss://[::1]:8443"}},
        {"ws://gw:80/ws/v2", Protocol::WebSocket, {false, "gw", 80, "gw", "/ws/v2", "ws://gw:80"}},
    };
    for (const auto& row : rows) {
        auto e = parse_endpoint(row.url, row.protocol);
        ASSERT_TRUE(e) << row.url << ": " << e.error().message;
        EXPECT_EQ(e->tls, row.want.tls) << row.url;
        EXPECT_EQ(e->host, row.want.host) << row.url;
        EXPECT_EQ(e->port, row.want.port) << row.url;
        EXPECT_EQ(e->host_header, row.want.host_header) << row.url;
        EXPECT_EQ(e->target, row.want.target) << row.url;
        EXPECT_EQ(e->origin, row.want.origin) << row.url;
    }

    // The protocol decides which schemes are allowed, so a valid URL can fail for the wrong kind
    // of use. Port 0 and ports above 65535 are refused.
    const std::vector<std::tuple<std::string, Protocol, std::string>> bad = {
        {"not a url", Protocol::Http, "invalid URL"},
        {"wss://gw/q", Protocol::Http, "unsupported URL scheme"},
        {"https://gw/q", Protocol::WebSocket, "unsupported WebSocket URL scheme"},
        {"http:///path", Protocol::Http, "URL without a host"},
        {"ws://gw:0/q", Protocol::WebSocket, "invalid port in WebSocket URL"},
        {"ws://gw:70000/q", Protocol::WebSocket, "invalid port in WebSocket URL"},
    };
    for (const auto& [url, protocol, want] : bad) {
        auto e = parse_endpoint(url, protocol);
        ASSERT_FALSE(e) << url;
        EXPECT_EQ(e.error().message, want) << url;
    }
}

// A lookup of the test's making: every name is 127.0.0.1, answered at once,
// except that a held name hangs until released and a slow one takes its time.
class FakeLookup {
public:
    Resolver::Lookup function() {
        // The closure holds its own share of the state, so a lookup on a pool thread doesn't
        // depend on the FakeLookup object.
        return [s = state_](const std::string& host, std::uint16_t port) {
            std::unique_lock lk(s->mu);
            // Counted before any waiting, so a lookup that is still hanging already shows in
            // calls().
            ++s->calls[host];
            if (auto slow = s->slow.find(host); slow != s->slow.end()) {
                // Copied out while the lock is held, since the map may change once it is released.
                // Sleeping without the lock keeps other lookups and the test's own calls from
                // stalling.
                const auto pause = slow->second;
                lk.unlock();
                std::this_thread::sleep_for(pause);
                lk.lock();
            }
            // Passes straight through for a name that isn't held. The condition is checked again
            // after every wake-up, so a spurious one doesn't let a held name go.
            s->cv.wait(lk, [&] { return !s->held.contains(host); });
            return Resolved{{}, {tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)}};
        };
    }
    void hold(const std::string& host) {
        std::lock_guard lk(state_->mu);
        state_->held.insert(host);
    }
    void slow(const std::string& host, Clock::duration d) {
        std::lock_guard lk(state_->mu);
        state_->slow[host] = d;
    }
    void release() {
        std::lock_guard lk(state_->mu);
        state_->held.clear();
        state_->cv.notify_all();
    }
    int calls(const std::string& host) const {
        std::lock_guard lk(state_->mu);
        // A name never looked up reads as 0, because operator[] inserts a zero entry.
        return state_->calls[host];
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::set<std::string> held;
        std::map<std::string, Clock::duration> slow;
        std::map<std::string, int> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Takes the result without a check, so it is only for URLs known to parse.
Endpoint endpoint(std::string_view url) { return *parse_endpoint(url, Protocol::Http); }

Result<std::vector<tcp::endpoint>> resolve_by(std::string_view url, Clock::time_point deadline, Resolver& r) {
    // A named object, so the endpoint lives until run_async has returned the answer.
    const auto at = endpoint(url);
    return test::run_async(resolve(at, deadline, r));
}

class NetResolve : public testing::Test {
protected:
    // Released before the resolver waits for its threads.
    void TearDown() override { fake_.release(); }

    FakeLookup fake_;
    // Two threads: one can hang while the other still serves. Declared after fake_, the resolver
    // is destroyed first.
    Resolver resolver_{2, fake_.function()};
};

TEST_F(NetResolve, AHungLookupCostsItsCallerTheDeadlineAndNobodyElseAnything) {
    fake_.hold("stuck.test");
    const auto start = Clock::now();
    // Each call runs on a context of its own, gone long before the hung
    // lookup answers: the late answer must find nothing of it.
    auto stuck = resolve_by("http://stuck.test/", start + 300ms, resolver_);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message, "could not resolve http://stuck.test:80: timed out");
    EXPECT_GE(Clock::now() - start, 300ms);

    // Other names resolve at once while it hangs.
    auto quick = resolve_by("http://quick.test:8080/", Clock::now() + 10s, resolver_);
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_THAT(*quick, ElementsAre(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080)));

    // A retry of the hung name joins the lookup in flight rather than taking
    // the pool's last thread.
    auto again = resolve_by("http://stuck.test/", Clock::now() + 100ms, resolver_);
    ASSERT_FALSE(again);
    // Still 1 after two calls for this name. A second lookup would have occupied the remaining
    // thread, and other.test below would then wait out its 10 s.
    EXPECT_EQ(fake_.calls("stuck.test"), 1);
    auto other = resolve_by("http://other.test/", Clock::now() + 10s, resolver_);
    EXPECT_TRUE(other) << other.error().message;

    fake_.release();
    auto after = resolve_by("http://stuck.test/", Clock::now() + 10s, resolver_);
    EXPECT_TRUE(after) << after.error().message;
}

TEST_F(NetResolve, WaitersOnOneStalledNameLeaveInAnyOrder) {
    // Several callers wait for the same hung lookup, and their deadlines pass
    // in another order than they came: each leaves the queue of waiters from
    // wherever it stands, times out on schedule, and the others go on waiting.
    fake_.hold("stalled.test");
    // The first caller leaves last and the last one second, so waiters are removed from the front,
    // the middle and the end of the queue.
    const std::vector<std::chrono::milliseconds> deadlines = {700ms, 200ms, 500ms, 300ms, 600ms, 400ms, 250ms};
    asio::io_context ctx;
    const auto start = Clock::now();
    // Sized up front and never grown, because each coroutine writes its outcome through a
    // reference to its own element.
    std::vector<std::optional<Clock::duration>> took(deadlines.size());
    std::vector<std::string> errors(deadlines.size());
    // Arguments, not captures: the coroutine outlives the lambda object.
    auto wait = [](Resolver& r, Clock::time_point from, Clock::time_point deadline,
                   std::optional<Clock::duration>& ended, std::string& error) -> asio::awaitable<void> {
        const auto at = endpoint("http://stalled.test/");
        auto op = resolve(at, deadline, r);
        auto answer = co_await std::move(op);
        ended = Clock::now() - from;
        error = answer ? "resolved" : answer.error().message;
    };
    for (std::size_t i = 0; i < deadlines.size(); ++i)
        asio::co_spawn(ctx, wait(resolver_, start, start + deadlines[i], took[i], errors[i]), asio::detached);
    // Returns as soon as all waiters are done, after about 700 ms; the 5 s only keep a lost waiter
    // from hanging the test.
    ctx.run_for(5s);
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
        ASSERT_TRUE(took[i]) << "waiter " << i << " never ended";
        EXPECT_EQ(errors[i], "could not resolve http://stalled.test:80: timed out") << i;
        EXPECT_GE(*took[i], deadlines[i]) << i;
        EXPECT_LT(*took[i], deadlines[i] + 1s) << i;
    }
    // All seven waiters shared a single lookup.
    EXPECT_EQ(fake_.calls("stalled.test"), 1);
}

TEST_F(NetResolve, AddressesNeedNoLookup) {
    // Holding the addresses makes a mistaken lookup show up as a timeout as well as in the count.
    // The IPv6 name has no brackets, as that is the form of the parsed host.
    fake_.hold("127.0.0.1");
    fake_.hold("::1");
    auto v4 = resolve_by("https://127.0.0.1:8443/", Clock::now() + 10s, resolver_);
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_THAT(*v4, ElementsAre(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443)));
    auto v6 = resolve_by("http://[::1]/", Clock::now() + 10s, resolver_);
    ASSERT_TRUE(v6) << v6.error().message;
    EXPECT_THAT(*v6, ElementsAre(tcp::endpoint(asio::ip::make_address("::1"), 80)));
    EXPECT_EQ(fake_.calls("127.0.0.1") + fake_.calls("::1"), 0);
}

TEST_F(NetResolve, OneDeadlineCoversLookupConnectAndTls) {
    // Listening, never accepting: the kernel completes TCP, nobody speaks TLS.
    test::LoopbackServer silent;
    fake_.slow("slow.test", 1s);
    const auto at = endpoint("https://slow.test:" + std::to_string(silent.port()) + "/");
    const auto start = Clock::now();
    // The closure captures by reference and must outlive its coroutine; it does, because run_async
    // returns only with the result.
    auto attempt = [&]() -> asio::awaitable<Result<void>> {
        TlsStream stream(co_await asio::this_coro::executor, *tls::client_context());
        // The deadline is a point in time, not a duration, so the second spent on the lookup
        // leaves about 1.5 s for connecting and the handshake.
        auto op = connect(stream, at, start + 2500ms, resolver_);
        co_return co_await std::move(op);
    };
    auto r = test::run_async(attempt());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    // Naming the handshake shows that lookup and TCP connect had succeeded and that the time ran
    // out in the last step.
    EXPECT_EQ(r.error().message, "TLS handshake with " + at.origin + " failed: timed out");
    // With a fresh 2.5 s for the handshake the attempt would end after about 3.5 s, beyond the
    // upper bound of 3.4 s.
    EXPECT_GE(took, 2500ms);
    // A deadline per step would give the handshake 2.5 s of its own after
    // the 1 s lookup.
    EXPECT_LT(took, 3400ms);
}

}  // namespace
}  // namespace velmora::common::net
