#include "parts/tunnel/connection_loop.hpp"

#include "common/async.hpp"
#include "support/queue_gateway.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmora::parts::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = Action::Kind;
using testing::ElementsAre;

Action pause(Duration d) { return {K::Pause, d}; }

// Drives a loop through `events` and returns the actions it answered with.
std::vector<Action> drive(ConnectionLoop& loop, std::initializer_list<Event> events) {
    std::vector<Action> out;
    for (auto e : events) out.push_back(loop.on(e));
    return out;
}

TEST(ConnectionLoop, WalksAnAttemptToAConnectionAndBack) {
    ConnectionLoop loop;
    EXPECT_EQ(loop.start(), Action{K::CheckMode});
    EXPECT_EQ(loop.state(), State::WaitingForOnline);
    const std::pair<Event, std::pair<Action, State>> steps[] = {
        {Event::Online, {Action{K::Authenticate}, State::Authenticating}},
        {Event::Authorized, {Action{K::ConnectConsumer}, State::ConnectingConsumer}},
        {Event::ConsumerConnected, {Action{K::ConnectProducer}, State::ConnectingProducer}},
        {Event::ProducerConnected, {Action{K::RunConnection}, State::Connected}},
        {Event::ConnectionEnded, {pause(1s), State::Pausing}},
        {Event::PauseOver, {Action{K::CheckMode}, State::WaitingForOnline}},
    };
    for (const auto& [event, want] : steps) {
        EXPECT_EQ(loop.on(event), want.first) << to_string(event);
        EXPECT_EQ(loop.state(), want.second) << to_string(event);
    }
    // The pause after a connection doubled the back-off.
    EXPECT_EQ(loop.backoff(), 2s);
}

TEST(ConnectionLoop, EachFailurePausesAndLooksAtTheModeAgain) {
    struct Case {
        std::vector<Event> to_state;  // from the first mode check
        Event failure;
        Duration pause;
        Duration backoff_after;
    };
    const Case cases[] = {
        {{}, Event::Autonomous, 5s, 1s},
        {{Event::Online}, Event::AuthFailed, 1s, 2s},
        {{Event::Online}, Event::NoGrant, 30s, 1s},
        {{Event::Online}, Event::UrlRefused, 1s, 1s},
        {{Event::Online, Event::Authorized}, Event::ConsumerFailed, 1s, 2s},
        {{Event::Online, Event::Authorized, Event::ConsumerConnected}, Event::ProducerFailed, 1s, 2s},
    };
    for (const auto& c : cases) {
        ConnectionLoop loop;
        loop.start();
        for (auto e : c.to_state) loop.on(e);
        EXPECT_EQ(loop.on(c.failure), pause(c.pause)) << to_string(c.failure);
        EXPECT_EQ(loop.state(), State::Pausing) << to_string(c.failure);
        EXPECT_EQ(loop.backoff(), c.backoff_after) << to_string(c.failure);
        EXPECT_EQ(loop.on(Event::PauseOver), Action{K::CheckMode}) << to_string(c.failure);
    }
}

TEST(ConnectionLoop, BackOffDoublesToItsCapAndReturnsToOneSecondOnConnect) {
    ConnectionLoop loop;
    loop.start();
    std::vector<Duration> pauses;
    for (int i = 0; i < 8; ++i) {
        loop.on(Event::Online);
        pauses.push_back(loop.on(Event::AuthFailed).pause);
        loop.on(Event::PauseOver);
    }
    EXPECT_THAT(pauses, ElementsAre(1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s));
    // A refused URL pauses for the back-off without doubling it.
    loop.on(Event::Online);
    EXPECT_EQ(loop.on(Event::UrlRefused), pause(60s));
    loop.on(Event::PauseOver);
    drive(loop, {Event::Online, Event::Authorized, Event::ConsumerConnected, Event::ProducerConnected});
    EXPECT_EQ(loop.backoff(), 1s);
    EXPECT_EQ(loop.on(Event::ConnectionEnded), pause(1s));
    loop.on(Event::PauseOver);
    loop.on(Event::Online);
    EXPECT_EQ(loop.on(Event::AuthFailed), pause(2s));
}

TEST(ConnectionLoop, AFixedPauseAfterAConnectionLeavesTheBackOffAlone) {
    LoopPolicy policy;
    policy.pause_after_connection = 1s;
    ConnectionLoop loop(policy);
    loop.start();
    drive(loop, {Event::Online, Event::Authorized, Event::ConsumerConnected, Event::ProducerConnected});
    EXPECT_EQ(loop.on(Event::ConnectionEnded), pause(1s));
    EXPECT_EQ(loop.backoff(), 1s);
}

TEST(ConnectionLoop, RefusesEventsThatCannotHappenInItsState) {
    ConnectionLoop loop;
    loop.start();
    // Everything but the mode is out of place while it is being read.
    for (auto e : {Event::Authorized, Event::AuthFailed, Event::ConsumerConnected, Event::ProducerFailed,
                   Event::ConnectionEnded, Event::PauseOver}) {
        EXPECT_THROW(loop.on(e), std::logic_error) << to_string(e);
        EXPECT_EQ(loop.state(), State::WaitingForOnline);
    }
    drive(loop, {Event::Online, Event::Authorized, Event::ConsumerConnected, Event::ProducerConnected});
    EXPECT_THROW(loop.on(Event::ProducerFailed), std::logic_error);
    EXPECT_THROW(loop.on(Event::Online), std::logic_error);
    EXPECT_EQ(loop.state(), State::Connected);
}

// The driver against scripted authentication and a real queue gateway, with
// the sleeps recorded instead of slept.
class LoopDriver : public testing::Test {
protected:
    // Ends the loop from inside a sleep.
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };

    class Hooks final : public TunnelHooks {
    public:
        explicit Hooks(LoopDriver& t) : t_(t) {}
        void autonomous() override { t_.note("autonomous"); }
        void auth_failed() override { t_.note("auth failed"); }
        Plan plan(const api::AuthorizeResponse& grant) override {
            t_.note("plan " + grant.solvane_tunnel.consumer_token);
            if (grant.solvane_tunnel.consumer_token == "none") return NoGrant{};
            if (grant.solvane_tunnel.consumer_token == "refuse") return Refused{};
            return Urls{t_.gateway_.consumer_base() + "/c", t_.producer_url_};
        }
        void consumer_connect_failed(const Error&) override { t_.note("consumer failed"); }
        void producer_connect_failed(const Error&) override { t_.note("producer failed"); }
        asio::awaitable<void> run_connection(common::ws::WebSocket consumer, common::ws::WebSocket producer) override {
            t_.note("connected");
            // The connection ends when the gateway closes the consumer.
            for (;;) {
                auto next = consumer.next_event();
                auto e = co_await std::move(next);
                if (e.kind == common::ws::Event::Kind::Close || e.kind == common::ws::Event::Kind::End) break;
            }
            (void)producer;
        }
        void connection_ended(Duration pause) override {
            t_.note("ended, pause " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
        }

    private:
        LoopDriver& t_;
    };

    void note(std::string s) {
        std::lock_guard lk(mu_);
        notes_.push_back(std::move(s));
    }
    std::vector<std::string> notes() {
        std::lock_guard lk(mu_);
        return notes_;
    }

    // Authentication answers from `script`, in turn (the last one repeats):
    // "fail", or the consumer token of a grant.
    LoopIo io(std::vector<std::string> script, std::size_t max_sleeps) {
        LoopIo io;
        io.authorize = [this, script]() -> asio::awaitable<Result<api::AuthorizeResponse>> { return answer(script); };
        io.sleep = [this, max_sleeps](Duration d) -> asio::awaitable<void> { return record_sleep(d, max_sleeps); };
        return io;
    }
    asio::awaitable<Result<api::AuthorizeResponse>> answer(std::vector<std::string> script) {
        const auto& word = script[std::min(authorizations_++, script.size() - 1)];
        if (word == "fail") co_return fail("refused");
        api::AuthorizeResponse r;
        r.solvane_tunnel.consumer_token = word;
        co_return r;
    }
    asio::awaitable<void> record_sleep(Duration d, std::size_t max_sleeps) {
        note("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        if (++sleeps_ >= max_sleeps) throw Stop();
        co_return;
    }

    void run(LoopIo io) {
        // `io` authorizes: the configuration is not read.
        auto loop = run_connection_loop(mode_, config::ConfigSource("unread.yml"), hooks_, {}, std::move(io));
        EXPECT_THROW(rt_.run(std::move(loop)), Stop);
    }

    test::QueueGateway gateway_;
    std::string producer_url_ = gateway_.producer_base() + "/p";
    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    Hooks hooks_{*this};
    std::mutex mu_;
    std::vector<std::string> notes_;
    std::size_t authorizations_ = 0;
    std::size_t sleeps_ = 0;
    test::TestRuntime rt_;
};

TEST_F(LoopDriver, WaitsWhileAutonomousAndBacksOffWhileAuthenticationFails) {
    run(io({"fail"}, 2));
    EXPECT_THAT(notes(), ElementsAre("autonomous", "sleep 5", "autonomous", "sleep 5"));

    notes_.clear();
    sleeps_ = 0;
    rt_.run(mode_->store(cc_global::kOnline));
    run(io({"fail"}, 9));
    const auto got = notes();
    std::vector<std::string> sleeps;
    for (const auto& n : got)
        if (n.starts_with("sleep")) sleeps.push_back(n);
    EXPECT_THAT(sleeps, ElementsAre("sleep 1", "sleep 2", "sleep 4", "sleep 8", "sleep 16", "sleep 32", "sleep 60",
                                    "sleep 60", "sleep 60"));
    EXPECT_EQ(std::count(got.begin(), got.end(), "auth failed"), 9);
}

TEST_F(LoopDriver, ConnectsBothSocketsRunsTheConnectionAndStartsOverAfterItsPause) {
    rt_.run(mode_->store(cc_global::kOnline));
    // Fails twice, then connects; the gateway ends the connection.
    std::thread closer([this] {
        if (gateway_.wait_for_upgraded(2)) gateway_.send_close(1, "bye");
    });
    run(io({"fail", "fail", "tok"}, 3));
    closer.join();
    EXPECT_THAT(notes(), ElementsAre("auth failed", "sleep 1", "auth failed", "sleep 2", "plan tok", "connected",
                                     "ended, pause 1", "sleep 1"));
    // The consumer first, then the producer; and the back-off began again at 1 s.
    const auto conns = gateway_.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].path(), "/ws/v2/consumer/persistent/public/default/c");
    EXPECT_EQ(conns[1].path(), "/ws/v2/producer/persistent/public/default/p");
}

TEST_F(LoopDriver, WithoutAGrantOrWithARefusedUrlItPausesWithoutDoubling) {
    rt_.run(mode_->store(cc_global::kOnline));
    run(io({"none", "refuse", "fail"}, 3));
    EXPECT_THAT(notes(), ElementsAre("plan none", "sleep 30", "plan refuse", "sleep 1", "auth failed", "sleep 1"));
    EXPECT_TRUE(gateway_.connections().empty());
}

TEST_F(LoopDriver, AProducerThatCannotConnectClosesTheConsumer) {
    rt_.run(mode_->store(cc_global::kOnline));
    producer_url_ = "wss://127.0.0.1:1/p";  // nothing listens there
    run(io({"tok"}, 2));
    EXPECT_THAT(notes(),
                ElementsAre("plan tok", "producer failed", "sleep 1", "plan tok", "producer failed", "sleep 2"));
    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) { return cs.size() == 2 && !cs[0].open && !cs[1].open; }));

    // A consumer that cannot connect is the same kind of failure.
    gateway_.set_upgrade(test::QueueGateway::Upgrade::Refuse);
    notes_.clear();
    sleeps_ = 0;
    run(io({"tok"}, 1));
    EXPECT_THAT(notes(), ElementsAre("plan tok", "consumer failed", "sleep 1"));
}

}  // namespace
}  // namespace velmora::parts::tunnel
