/*
 * Runs the terminal tunnel task against a fake cloud and a fake queue gateway, and checks what
 * crosses its two WebSockets, what it logs and how long it pauses between attempts. An envelope
 * pushed on the consumer socket goes through an inbound queue to a fake session manager; an answer
 * goes through the outbound queue to the producer socket. A test sets the grant, starts the task
 * and waits for both sockets, or for pauses where none should open. Faults are then injected at
 * either socket or in the session manager, and the next connection is observed.
 */
#include "parts/terminal_tunnel/tunnel.hpp"

#include "common/async.hpp"
#include "common/base64.hpp"
#include "common/channel.hpp"
#include "common/task.hpp"
#include "support/base64.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace velmora::parts::terminal_tunnel {
namespace {

namespace asio = boost::asio;
namespace manager = edge_terminal::manager;
using namespace std::chrono_literals;
using edge_terminal::Bytes;
using test::FakeCloud;
using test::GatewayFrame;
using test::QueueGateway;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Connections are numbered from 1 in the order they open, closed ones included. The consumer comes
// first, so these two name the first pair; after one reconnection the pair is 3 and 4, then 5 and
// 6.
constexpr std::size_t kConsumer = 1;
constexpr std::size_t kProducer = 2;

using test::b64;

// A stand-in for the session manager. It records the envelopes it takes,
// per connection; answers "echo:<x>" with the envelope <x>; returns an error
// at "fail" and success at "stop"; and reads its input only while the gate is
// open. Like the real one, it closes its inbound queue when it returns.
class FakeSessions {
public:
    // Both callbacks hold the shared state instead of `this`, so a run that is still suspended
    // keeps alive what it touches. The capacity is read each time a queue is made and so affects
    // later connections only.
    SessionManager manager() {
        return SessionManager{
            .make_inbound = [st = st_] { return manager::Inbound::make({.max_control = 4, .max_data = st->capacity}); },
            .run =
                [st = st_](Bytes, std::shared_ptr<manager::CapVerifier> verifier, std::shared_ptr<manager::Inbound> in,
                           std::shared_ptr<manager::Outbound> out) {
                    return run(st, std::move(verifier), std::move(in), std::move(out));
                }};
    }
    // Before the tunnel starts.
    void set_capacity(std::size_t envelopes) { st_->capacity = envelopes; }
    // Shut it before the tunnel starts to hold back the first envelope. A run passes the gate and
    // then waits in receive, so shutting it later still lets one envelope through.
    void set_gate(bool open) { st_->gate->set(open); }

    // What the session manager of each connection took, in order.
    std::vector<std::vector<std::string>> received() const {
        std::lock_guard lk(st_->mu);
        return st_->received;
    }
    // Counts distinct verifier objects by address: 1 after several connections means that each was
    // handed the same one.
    std::size_t verifiers() const {
        std::lock_guard lk(st_->mu);
        return st_->verifiers.size();
    }
    // `connection` counts session manager runs from 1, not sockets: run 2 goes with sockets 3 and
    // 4. The size is compared first because the run may not have started yet.
    bool wait_received(std::size_t connection, std::size_t n) const {
        return velmora::test::eventually([&] {
            const auto got = received();
            return got.size() >= connection && got[connection - 1].size() >= n;
        });
    }

private:
    // Used by the test thread and by runs on the runtime's threads. The mutex guards `received`
    // and `verifiers`; `capacity` has no lock, which is why it is set before the start.
    struct State {
        std::size_t capacity = manager::kInboundEnvelopes;
        std::shared_ptr<common::Watch<bool>> gate = std::make_shared<common::Watch<bool>>(true);
        mutable std::mutex mu;
        std::vector<std::vector<std::string>> received;
        std::vector<const manager::CapVerifier*> verifiers;
    };

    // Takes its arguments by value: the coroutine frame then owns them across each suspension,
    // after the calling lambda has returned.
    static asio::awaitable<Result<void>> run(std::shared_ptr<State> st, std::shared_ptr<manager::CapVerifier> verifier,
                                             std::shared_ptr<manager::Inbound> in,
                                             std::shared_ptr<manager::Outbound> out) {
        // A destructor closes the queue on every way out, whether a return, an exception or the
        // destruction of the suspended coroutine.
        struct Closer {
            std::shared_ptr<manager::Inbound> in;
            ~Closer() { in->close(); }
        } closer{in};
        // An index and not a reference, because a later run's emplace_back may move the elements.
        std::size_t connection = 0;
        {
            // The block ends the lock before the first co_await. The coroutine may resume on
            // another of the runtime's threads, and a mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard lk(st->mu);
            st->received.emplace_back();
            connection = st->received.size() - 1;
            if (std::find(st->verifiers.begin(), st->verifiers.end(), verifier.get()) == st->verifiers.end())
                st->verifiers.push_back(verifier.get());
        }
        for (;;) {
            // Waited for before each receive, so envelopes pile up in the queue, not here, while
            // the gate is shut.
            auto opened = st->gate->wait_for([](bool open) { return open; });
            co_await std::move(opened);
            auto next = in->receive();
            auto item = co_await std::move(next);
            // Index 2 ends the run with success and index 1 carries an envelope's bytes; the other
            // alternative is skipped without being recorded.
            if (item.index() == 2) co_return Result<void>{};
            if (item.index() != 1) continue;
            const auto& bytes = std::get<1>(item);
            const std::string text(bytes.begin(), bytes.end());
            // Stopping, it takes nothing more from the moment "stop" shows
            // as received.
            if (text == "stop") in->close();
            {
                std::lock_guard lk(st->mu);
                st->received[connection].push_back(text);
            }
            // Returns only after the envelope has been recorded, so a test can wait for it to show
            // and then look for its effect.
            if (text == "fail") co_return fail("boom");
            if (text == "stop") co_return Result<void>{};
            if (text.starts_with("echo:")) {
                // Cuts off the five characters of the prefix: "echo:hello" is answered with
                // "hello".
                Bytes answer(text.begin() + 5, text.end());
                auto sending = out->send(std::move(answer));
                if (!co_await std::move(sending)) co_return fail("outbound channel closed");
            }
        }
    }

    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The tunnel against the fake cloud and the queue gateway, with the fake
// session manager and its pauses a hundred times shorter (and recorded).
class TerminalTunnel : public testing::Test {
protected:
    // Both tokens hold characters with a meaning in a URL, so a token sent unescaped would differ
    // from the expected query.
    static constexpr const char* kRequestsToken = "req+tok/=&x";
    static constexpr const char* kResponsesToken = "resp tok?";

    void SetUp() override {
        set_terminal_grant(R"("requestsToken":")" + std::string(kRequestsToken) + R"(","responsesToken":")" +
                           kResponsesToken + R"(")");
        rt_.run(mode_->store(cc_global::kOnline));
    }
    // The tunnel keeps reconnecting, so its runtime is stopped while the fakes, the log and the
    // directory still exist.
    void TearDown() override { rt_.stop(); }

    // A grant whose terminal member holds `members`.
    void set_terminal_grant(const std::string& members) {
        // The text is spliced between the braces as it stands, so it must be JSON members
        // separated by commas, with no comma at the end.
        auth_.set_grant(R"({"commandAndControlChannel":{"channel":"cc","token":"t"},)"
                        R"("solvaneTunnel":{"consumerToken":"c","producerToken":"p"},"terminalTunnel":{)" +
                        members + "}}");
    }

    // Replaces the sleep and session options whatever the caller set; the others, such as
    // keepalive, pass through. Give false for `wait_connected` when the grant should keep any
    // socket from opening.
    void start(TerminalTunnelOptions options = {}, bool wait_connected = true) {
        // Records the pause in full and sleeps a hundredth of it: 30 s is recorded as 30 s but
        // takes 300 ms.
        options.io.sleep = [pauses = pauses_](tunnel::Duration d) {
            pauses->add(d);
            return common::sleep_for(d / 100);
        };
        options.session = sessions_.manager();
        common::spawn(rt_.context().get_executor(), "Terminal tunnel",
                      terminal_tunnel_task(mode_, config_, std::move(options)));
        // Authentication describes the device first: slow on a loaded machine.
        if (wait_connected) {
            ASSERT_TRUE(gateway_.wait_for_upgraded(2, 30s)) << log_.text();
        }
    }

    bool wait_for_log(const std::string& line) { return log_.wait_for(line); }
    std::size_t count(const std::string& line) const { return log_.count(line); }
    // Where `line` first stands in the log; the end when it does not.
    std::size_t position(const std::string& line) const {
        const auto lines = log_.lines();
        // A missing line gets the position past the end, after all the lines that are there.
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
    std::vector<std::string> acked(std::size_t conn) { return gateway_.connection(conn).acked_ids(); }
    bool wait_acked(std::size_t conn, std::size_t n) {
        // The connection may not exist yet, so its number is checked before it is used as an
        // index.
        return gateway_.wait_until(
            [&](const auto& cs) { return cs.size() >= conn && cs[conn - 1].acked_ids().size() >= n; });
    }
    // On the producer the texts are published envelopes, on the consumer they are
    // acknowledgements.
    bool wait_texts(std::size_t conn, std::size_t n) {
        return gateway_.wait_until(
            [&](const auto& cs) { return cs.size() >= conn && cs[conn - 1].texts().size() >= n; });
    }

    // Filled on the runtime's threads and read by the test thread, hence the lock. get returns a
    // copy, so a caller can walk through it while more pauses are added.
    struct Pauses {
        std::mutex mu;
        std::vector<tunnel::Duration> seen;
        void add(tunnel::Duration d) {
            std::lock_guard lk(mu);
            seen.push_back(d);
        }
        std::vector<tunnel::Duration> get() {
            std::lock_guard lk(mu);
            return seen;
        }
    };
    bool wait_pauses(std::size_t n) {
        return test::eventually([&] { return pauses_->get().size() >= n; });
    }

    // The order of these members matters. The config takes its URLs from the cloud and the
    // gateway, so they come first; rt_ comes last and is therefore destroyed first, ahead of what
    // its tasks use.
    FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    QueueGateway gateway_;
    test::TempDir dir_;
    const config::ConfigSource config_ =
        test::use_config(dir_, {{"api_base_url", cloud_.base_url()},
                                {"queue_consumer_base_url", gateway_.consumer_base()},
                                {"queue_producer_base_url", gateway_.producer_base()}});
    // Debug level, since some of the expected lines are logged below Info.
    test::LogCapture log_{log::Level::Debug};
    FakeSessions sessions_;
    std::shared_ptr<Pauses> pauses_ = std::make_shared<Pauses>();
    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    test::TestRuntime rt_{4};
};

TEST_F(TerminalTunnel, ConnectsToItsDefaultTopicsAndCarriesEnvelopesBothWays) {
    start();
    // The grant names no channels here, so the topics are made from the agent id, agent-7. The
    // subscription is the request topic with "terminal-agent-" in front.
    const auto consumer = gateway_.connection(kConsumer);
    const auto producer = gateway_.connection(kProducer);
    EXPECT_EQ(consumer.path(),
              "/ws/v2/consumer/persistent/public/default/terminal-requests-agent-7/"
              "terminal-agent-terminal-requests-agent-7");
    // In a query value a literal + becomes %2B, while the space in the other token becomes a +.
    EXPECT_EQ(consumer.query(), "subscriptionType=Key_Shared&receiverQueueSize=100&token=req%2Btok%2F%3D%26x");
    EXPECT_EQ(producer.path(), "/ws/v2/producer/persistent/public/default/terminal-responses-agent-7");
    EXPECT_EQ(producer.query(), "token=resp+tok%3F");

    gateway_.push(kConsumer, "echo:hello", "m-1");
    gateway_.push(kConsumer, "echo:again", "m-2");
    // Answers and acknowledgements leave on different sockets, so one says nothing about the other
    // and both are waited for.
    ASSERT_TRUE(wait_texts(kProducer, 2)) << log_.text();
    ASSERT_TRUE(wait_acked(kConsumer, 2)) << log_.text();
    // Each envelope as the Base64 of its bytes, nothing else in the message.
    EXPECT_EQ(gateway_.connection(kProducer).texts(),
              (std::vector<std::string>{R"({"payload":")" + b64("hello") + R"("})",
                                        R"({"payload":")" + b64("again") + R"("})"}));
    EXPECT_EQ(gateway_.connection(kConsumer).texts(),
              (std::vector<std::string>{R"({"messageId":"m-1","ack":true})", R"({"messageId":"m-2","ack":true})"}));
    EXPECT_EQ(sessions_.received(), (std::vector<std::vector<std::string>>{{"echo:hello", "echo:again"}}));

    // The sizes are those of the decoded envelopes, not of the Base64 or the JSON around it:
    // "echo:hello" has 10 bytes and its answer "hello" has 5.
    const std::string in_line = "INFO: Terminal: received first inbound frame (10 bytes) — browser→agent path live";
    const std::string out_line = "INFO: Terminal: sent first outbound frame (5 bytes) — agent→browser path live";
    for (const std::string& line :
         {std::string("INFO: Terminal tunnel starting for agent_id=agent-7"),
          "INFO: Terminal tunnel gateways: consume=" + gateway_.consumer_base() +
              " produce=" + gateway_.producer_base() + " (from_grant=false, channels_from_grant=false)",
          std::string("DEBUG: Terminal tunnel: TCP keepalive enabled on consumer"),
          std::string("DEBUG: Terminal tunnel: TCP keepalive enabled on producer"),
          std::string("INFO: Terminal tunnel connected (terminal-requests-agent-7 / terminal-responses-agent-7)"),
          in_line, out_line})
        EXPECT_TRUE(wait_for_log(line)) << line << "\n" << log_.text();
    EXPECT_LT(position("DEBUG: Terminal tunnel: TCP keepalive enabled on consumer"),
              position("DEBUG: Terminal tunnel: TCP keepalive enabled on producer"));
    // Two envelopes went each way, but only the first in each direction is logged.
    EXPECT_EQ(count(in_line), 1u);
    EXPECT_EQ(count(out_line), 1u);

    // A new connection logs its first envelopes again; one verifier serves all.
    gateway_.drop(kConsumer);
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    gateway_.push(3, "echo:third", "m-3");
    ASSERT_TRUE(wait_texts(4, 1)) << log_.text();
    EXPECT_TRUE(wait_for_log("INFO: Terminal: received first inbound frame (10 bytes) — browser→agent path live"));
    EXPECT_EQ(count(in_line), 2u);
    EXPECT_EQ(count(out_line), 2u);
    EXPECT_EQ(sessions_.verifiers(), 1u);

    // The tokens are looked for both raw and escaped, because a logged URL would carry the escaped
    // form.
    const auto text = log_.text();
    for (const char* secret : {"req+tok", "req%2Btok", "resp tok", "resp+tok", "s3cr3t"})
        EXPECT_THAT(text, Not(HasSubstr(secret)));
}

TEST_F(TerminalTunnel, TakesItsTopicsAndGatewaysFromTheGrant) {
    // The topic has slashes and a space, and the consume base ends in extra slashes, to show how
    // each is put into the URL.
    set_terminal_grant(R"("requestsChannel":"ten/ns/req q","requestsToken":"r","responsesChannel":"ten/ns/resp",)"
                       R"("responsesToken":"p","consumeWsUrl":")" +
                       gateway_.url("/custom/consumer///") + R"(","produceWsUrl":")" +
                       gateway_.url("/custom/producer") + R"(")");
    start();
    // The slashes at the end of the base are dropped. In the path the topic's own slashes stay as
    // separators; inside the subscription name, which is a single segment, they become %2F. The
    // space is %20 in both.
    EXPECT_EQ(gateway_.connection(kConsumer).path(),
              "/custom/consumer/ten/ns/req%20q/terminal-agent-ten%2Fns%2Freq%20q");
    EXPECT_EQ(gateway_.connection(kConsumer).query(), "subscriptionType=Key_Shared&receiverQueueSize=100&token=r");
    EXPECT_EQ(gateway_.connection(kProducer).path(), "/custom/producer/ten/ns/resp");
    EXPECT_EQ(gateway_.connection(kProducer).query(), "token=p");
    EXPECT_TRUE(wait_for_log("INFO: Terminal tunnel gateways: consume=" + gateway_.url("/custom/consumer") +
                             " produce=" + gateway_.url("/custom/producer") +
                             " (from_grant=true, channels_from_grant=true)"))
        << log_.text();
    EXPECT_TRUE(wait_for_log("INFO: Terminal tunnel connected (ten/ns/req q / ten/ns/resp)")) << log_.text();
}

TEST_F(TerminalTunnel, ARefusedGatewayPausesTheBackOffWithoutDoublingIt) {
    // The consume base is checked first; a refused one leaves the produce base unchecked.
    set_terminal_grant(R"("requestsToken":"r","responsesToken":"p","consumeWsUrl":"https://q.example/c",)"
                       R"("produceWsUrl":"ws://q.example/p")");
    start({}, false);
    // Three pauses are enough to tell: a doubling back-off would record 1 s, 2 s, 4 s.
    ASSERT_TRUE(wait_pauses(3)) << log_.text();
    EXPECT_TRUE(wait_for_log("ERROR: Terminal tunnel: refusing non-wss consume URL: https://q.example/c"));
    EXPECT_THAT(log_.text(), Not(HasSubstr("produce URL")));

    // Changed while the task is running: each new attempt authenticates again and so picks up the
    // new grant.
    set_terminal_grant(R"("requestsToken":"r","responsesToken":"p","produceWsUrl":"not a url")");
    EXPECT_TRUE(wait_for_log("ERROR: Terminal tunnel: refusing non-wss produce URL: not a url")) << log_.text();
    // Counted once the new error has shown; the two pauses after it extend the check below to the
    // produce refusal.
    const std::size_t seen = pauses_->get().size();
    ASSERT_TRUE(wait_pauses(seen + 2));
    for (const auto d : pauses_->get()) EXPECT_EQ(d, 1s);
    EXPECT_THAT(gateway_.connections(), IsEmpty());
}

TEST_F(TerminalTunnel, WithoutAGrantItWaitsThirtySecondsAtDebugLevel) {
    // Leaves out the terminalTunnel member altogether, whereas the grants above have one with
    // unusable URLs.
    auth_.set_grant(R"({"commandAndControlChannel":{"channel":"cc","token":"t"},)"
                    R"("solvaneTunnel":{"consumerToken":"c","producerToken":"p"}})");
    start({}, false);
    ASSERT_TRUE(wait_pauses(2)) << log_.text();
    EXPECT_EQ(pauses_->get().at(0), 30s);
    EXPECT_EQ(pauses_->get().at(1), 30s);
    // At least two, because the task goes on retrying while the test looks.
    EXPECT_GE(count("DEBUG: Terminal tunnel: no grant in auth response (not enrolled yet); waiting"), 2u);
    EXPECT_THAT(gateway_.connections(), IsEmpty());
}

TEST_F(TerminalTunnel, UnreadableMessagesAreNeitherDeliveredNorAcknowledgedAndTheConnectionStays) {
    start();
    gateway_.send_text(kConsumer, R"({"messageId":"bad-b64","payload":"%%%%"})");
    gateway_.send_text(kConsumer, R"({"messageId":"unpadded","payload":"AAE"})");
    gateway_.send_text(kConsumer, "not json");
    // This payload is valid Base64 for the bytes 00 01, so the missing id is the only thing wrong
    // with the message.
    gateway_.send_text(kConsumer, R"({"payload":"AAE="})");
    // Sent last on the same socket, so its acknowledgement shows that the four messages before it
    // have been passed over.
    gateway_.push(kConsumer, "good", "m-good");
    ASSERT_TRUE(wait_acked(kConsumer, 1)) << log_.text();
    ASSERT_TRUE(sessions_.wait_received(1, 1));
    EXPECT_EQ(acked(kConsumer), std::vector<std::string>{"m-good"});
    EXPECT_EQ(sessions_.received(), (std::vector<std::vector<std::string>>{{"good"}}));
    // Byte 37 is the percent sign, at offset 0 counted from zero. In "not json" the n could still
    // begin null, but the o cannot follow it, and that is byte 2 counted from one.
    for (const char* line : {"WARN: Terminal tunnel: bad Pulsar frame: invalid byte 37 at offset 0",
                             "WARN: Terminal tunnel: bad Pulsar frame: invalid JSON at byte 2",
                             "WARN: Terminal tunnel: bad Pulsar frame: missing key \"messageId\""})
        EXPECT_TRUE(wait_for_log(line)) << line << "\n" << log_.text();
    // Still the first pair, so no reconnection took place.
    EXPECT_EQ(gateway_.connections().size(), 2u);
    EXPECT_TRUE(gateway_.connection(kConsumer).open);
}

TEST_F(TerminalTunnel, AcknowledgesOnlyWhatTheSessionManagersQueueTookWithTheIdAsReceived) {
    // Room for one envelope and a shut gate: nothing leaves the queue until the test opens the
    // gate. Both are set before the tunnel makes its queue.
    sessions_.set_capacity(1);
    sessions_.set_gate(false);
    start();
    // Ids the queue may choose: escapes, non-ASCII, a slash.
    const std::vector<std::string> ids{"CAEQ\"1\\/\xc3\xa9", "id:2 \t", "3"};
    for (std::size_t i = 0; i < ids.size(); ++i) gateway_.push(kConsumer, "env-" + std::to_string(i), ids[i]);
    // The first fits the queue; the second waits for room, unacknowledged,
    // and the third is not read yet.
    ASSERT_TRUE(wait_acked(kConsumer, 1)) << log_.text();
    // An acknowledgement that must not come cannot be waited for, so this gives a wrong one time
    // to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(acked(kConsumer), std::vector<std::string>{ids[0]});
    EXPECT_THAT(sessions_.received().at(0), IsEmpty());

    sessions_.set_gate(true);
    ASSERT_TRUE(wait_acked(kConsumer, 3)) << log_.text();
    // The quote, the backslash and the tab have to be escaped again in the acknowledgement for the
    // ids to match.
    EXPECT_EQ(acked(kConsumer), ids);
    ASSERT_TRUE(sessions_.wait_received(1, 3));
    EXPECT_EQ(sessions_.received().at(0), (std::vector<std::string>{"env-0", "env-1", "env-2"}));
}

TEST_F(TerminalTunnel, TheSessionManagersErrorEndsTheConnectionAndTheNextAuthenticatesAfresh) {
    start();
    // Taken before the failure, so that a higher count afterwards proves a new authentication.
    const auto auths = cloud_.requests_to("/agent/authenticate").size();
    gateway_.push(kConsumer, "fail", "m-fail");
    const std::string ended = "WARN: Terminal tunnel: run_tunnel ended: boom";
    // The end of the session manager shows as the end of the producer half, with the same line as
    // a Close on the producer socket.
    const std::string half = "WARN: Terminal tunnel: producer half ended; tearing down the tunnel";
    const std::string disconnected = "INFO: Terminal tunnel disconnected; reconnecting";
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    ASSERT_TRUE(wait_for_log(disconnected)) << log_.text();
    // Waiting for the last of the three lines is enough: if an earlier one were missing, its
    // position past the end would fail the comparison.
    EXPECT_LT(position(ended), position(half));
    EXPECT_LT(position(half), position(disconnected));
    // Exactly one pause: the second connection holds, so no further attempt follows.
    EXPECT_EQ(pauses_->get(), std::vector<tunnel::Duration>{tunnel::Duration(1s)});
    EXPECT_GT(cloud_.requests_to("/agent/authenticate").size(), auths);
    // The old sockets are closed; the new connection carries envelopes.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[kConsumer - 1].open && !cs[kProducer - 1].open; }));
    gateway_.push(3, "echo:back", "m-back");
    ASSERT_TRUE(wait_texts(4, 1)) << log_.text();
    ASSERT_TRUE(wait_acked(3, 1)) << log_.text();
    EXPECT_EQ(acked(3), std::vector<std::string>{"m-back"});
}

TEST_F(TerminalTunnel, AMessageTheStoppedSessionManagerCannotTakeIsNotAcknowledged) {
    start();
    gateway_.push(kConsumer, "stop", "m-stop");
    // The fake closes its queue before it records "stop", so once this returns the next envelope
    // can no longer be taken.
    ASSERT_TRUE(sessions_.wait_received(1, 1)) << log_.text();
    gateway_.push(kConsumer, "late", "m-late");
    // A second pair means that the first connection is over, so its list of acknowledgements is
    // final.
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    EXPECT_EQ(acked(kConsumer), std::vector<std::string>{"m-stop"});
    EXPECT_EQ(sessions_.received().at(0), std::vector<std::string>{"stop"});
    // A session manager that ends well logs nothing of its own.
    EXPECT_THAT(log_.text(), Not(HasSubstr("run_tunnel ended")));
}

TEST_F(TerminalTunnel, ReadsTheProducerSocketAnswersPingsAndEndsTheConnectionOnItsClose) {
    TerminalTunnelOptions options;
    // Short enough for two pings on each socket to arrive within the wait below.
    options.keepalive = 100ms;
    start(options);
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) {
        return cs[kConsumer - 1].count(GatewayFrame::Kind::Ping) >= 2 &&
               cs[kProducer - 1].count(GatewayFrame::Kind::Ping) >= 2;
    }));
    // Receipts of published envelopes are taken off the socket; the
    // gateway's pings on the producer are answered.
    for (int i = 0; i < 3; ++i) gateway_.push(kConsumer, "echo:x", "m-" + std::to_string(i));
    ASSERT_TRUE(wait_texts(kProducer, 3));
    // A pong must carry the data of the ping it answers, so the text identifies the reply.
    gateway_.send_ping(kProducer, "are you there");
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) {
        for (const auto& f : cs[kProducer - 1].frames)
            if (f.kind == GatewayFrame::Kind::Pong && f.data == "are you there") return true;
        return false;
    })) << log_.text();

    gateway_.send_close(kProducer, "bye");
    ASSERT_TRUE(wait_for_log("WARN: Terminal tunnel: producer half ended; tearing down the tunnel")) << log_.text();
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    // Only the producer received a Close; the tunnel has to shut the consumer socket itself.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[kConsumer - 1].open; }));

    // The consumer's Close ends a connection without a line of its own.
    gateway_.send_close(3, "going away");
    // Six connections are three pairs: one reconnection for the producer's Close and one for the
    // consumer's, which matches the two lines counted below.
    ASSERT_TRUE(gateway_.wait_for_upgraded(6)) << log_.text();
    EXPECT_EQ(count("INFO: Terminal tunnel disconnected; reconnecting"), 2u);
    EXPECT_THAT(log_.text(), Not(HasSubstr("consumer error")));
}

}  // namespace
}  // namespace velmora::parts::terminal_tunnel
