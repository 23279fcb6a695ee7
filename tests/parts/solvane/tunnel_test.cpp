#include "parts/solvane/tunnel.hpp"

#include "common/base64.hpp"
#include "common/task.hpp"
#include "support/base64.hpp"
#include "support/cloud_routes.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/queue_gateway.hpp"
#include "support/raw_http_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <set>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::GatewayConnection;
using test::QueueGateway;
using test::Reply;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using test::b64;

// Numbers start at 1, while the lists given to wait_until start at 0, hence the "- 1" there. After
// one reconnect the consumer is 3 and the producer 4.
constexpr std::size_t kConsumer = 1;
constexpr std::size_t kProducer = 2;

// The tunnel against the fake cloud, the queue gateway and a local target,
// with its pauses a hundred times shorter.
class SolvaneTunnel : public testing::Test {
protected:
    // Tokens that the URLs must percent-encode.
    static constexpr const char* kConsumerToken = "c+tok/=&x";
    static constexpr const char* kProducerToken = "p tok?";

    // The grant and the mode are in place before start() spawns the tunnel, so it finds both on
    // its first attempt.
    void SetUp() override {
        auth_.set_grant(std::string(R"({"commandAndControlChannel":{"channel":"cc","token":"t"},)") +
                        R"("solvaneTunnel":{"consumerToken":")" + kConsumerToken + R"(","producerToken":")" +
                        kProducerToken + R"("}})");
        rt_.run(mode_->store(cc_global::kOnline));
    }
    // Stops the runtime while the fakes, the log and the mode still exist, since the tunnel's
    // tasks use them until then.
    void TearDown() override { rt_.stop(); }

    // Returns once the consumer and the producer are both connected, so a test can push at once.
    // The sleep function given by a caller is overwritten. A failed ASSERT in here ends only this
    // function, not the test that called it.
    void start(SolvaneOptions options = {}) {
        // A pause of 1s lasts 10ms, but the log still prints the nominal length, which is why
        // tests wait for "reconnecting in 1s...".
        options.io.sleep = [](tunnel::Duration d) { return common::sleep_for(d / 100); };
        common::spawn(rt_.context().get_executor(), "Solvane tunnel",
                      solvane_tunnel_task(mode_, config_, std::move(options)));
        // Authentication describes the device first: slow on a loaded machine.
        ASSERT_TRUE(gateway_.wait_for_upgraded(2, 30s)) << log_.text();
    }

    // Pushes a request for `path` on the target as the message "m-<request
    // id>"; returns the request id. The target sees the id in "X-Req".
    std::string push(std::size_t conn, const std::string& path) {
        // The counter makes ids unique within a test: req-1, req-2 and so on. The base URL gets a
        // trailing slash and the path starts with one, so this helper also exercises joining the
        // two.
        const std::string id = "req-" + std::to_string(++requests_);
        push(conn, Request{id, "guid-" + id, target_.base_url() + "/", "GET", path, {{"X-Req", id}}, std::nullopt});
        return id;
    }
    void push(std::size_t conn, const Request& r) {
        // The text is kept because one test compares its length with the number of bytes the
        // tunnel logs for the raw frame.
        last_pushed_ = R"({"messageId":"m-)" + r.request_id + R"(","payload":")" +
                       common::base64::encode(to_json(r), common::base64::kStandard) + R"("})";
        gateway_.send_text(conn, last_pushed_);
    }
    // The replies published on a producer connection, by request id.
    std::map<std::string, Response> replies(std::size_t conn) {
        // Works on the texts published so far, so wait for them first. A second reply with the
        // same id would replace the first, so a map as large as the number of requests shows that
        // each had its own reply.
        std::map<std::string, Response> out;
        for (const auto& text : gateway_.connection(conn).texts()) {
            const auto v = nlohmann::json::parse(text);
            const auto payload =
                common::base64::decode_to_string(v.at("payload").get<std::string>(), common::base64::kStandard);
            auto m = read_tunnel_message(*payload);
            EXPECT_TRUE(m) << text;
            auto& r = std::get<Response>(*m);
            // The context of a published message must repeat the request id found inside its
            // payload.
            EXPECT_EQ(v.at("context"), r.request_id);
            out[r.request_id] = r;
        }
        return out;
    }
    bool wait_for_replies(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout = 10s) {
        // The size check comes first because the connection may not exist yet, as with number 4
        // before a reconnect. The wait ends at n or more texts, so it does not prove that there
        // are exactly n.
        return gateway_.wait_until(
            [&](const auto& cs) { return cs.size() >= conn && cs[conn - 1].texts().size() >= n; }, timeout);
    }
    bool acked(std::size_t conn, const std::string& request_id) {
        const auto ids = gateway_.connection(conn).acked_ids();
        return std::find(ids.begin(), ids.end(), "m-" + request_id) != ids.end();
    }
    bool wait_for_log(const std::string& line) { return log_.wait_for(line); }

    FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    QueueGateway gateway_;
    // A plain HTTP server, apart from the fake cloud, so its list of requests holds forwarded
    // requests and no authentication.
    FakeCloud target_{FakeCloud::Options{.tls = false}};
    test::TempDir dir_;
    // Reads the addresses of the cloud and the gateway while it is initialised, so it has to be
    // declared after them and after the directory.
    const config::ConfigSource config_ =
        test::use_config(dir_, {{"api_base_url", cloud_.base_url()},
                                {"queue_consumer_base_url", gateway_.consumer_base()},
                                {"queue_producer_base_url", gateway_.producer_base()}});
    // Captures from Debug up, because several tests wait for DEBUG lines.
    test::LogCapture log_{log::Level::Debug};
    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    std::size_t requests_ = 0;
    std::string last_pushed_;
    // Declared last and therefore destroyed first, before the objects its tasks refer to.
    test::TestRuntime rt_{4};
};

TEST_F(SolvaneTunnel, ConnectsItsTopicsWithEncodedTokensAndAnswersARequest) {
    target_.route("GET", "/status", Reply{200, "up", {{"Content-Type", "text/plain"}}});
    start();
    const auto consumer = gateway_.connection(kConsumer);
    const auto producer = gateway_.connection(kProducer);
    EXPECT_EQ(consumer.path(), "/ws/v2/consumer/persistent/public/default/solvane-requests-agent-7/agent-agent-7");
    // In the query, + becomes %2B, / becomes %2F, = becomes %3D and & becomes %26. A bare & would
    // end the token and start another parameter, and a bare + would be read as a space, which is
    // how the producer's space is written below.
    EXPECT_EQ(consumer.query(), "token=c%2Btok%2F%3D%26x&subscriptionType=Failover");
    EXPECT_EQ(producer.path(), "/ws/v2/producer/persistent/public/default/solvane-upstream");
    EXPECT_EQ(producer.query(), "token=p+tok%3F");

    const auto id = push(kConsumer, "/status");
    ASSERT_TRUE(wait_for_replies(kProducer, 1)) << log_.text();
    // The acknowledgement is the only text the tunnel sends on the consumer connection, and it
    // repeats the queue's message id, not the request id.
    EXPECT_EQ(gateway_.connection(kConsumer).texts(), std::vector<std::string>{R"({"messageId":"m-)" + id + R"("})"});
    const auto reply = replies(kProducer).at(id);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, common::base64::encode("up", common::base64::kStandard));
    EXPECT_EQ(target_.requests().at(0).header("X-Req"), id);

    for (const char* line :
         {"INFO: Solvane tunnel starting for agent_id=agent-7",
          "INFO: Solvane tunnel connecting consumer=solvane-requests-agent-7 producer=solvane-upstream",
          "INFO: Solvane tunnel connected"})
        EXPECT_TRUE(wait_for_log(line)) << line;
    // The raw frame shows its length and id, not its content.
    EXPECT_TRUE(wait_for_log("DEBUG: Solvane tunnel: raw frame: " + std::to_string(last_pushed_.size()) +
                             " bytes, messageId=m-" + id));
    // Taken after the waits above, so the text searched includes the connection lines and the raw
    // frame line. The tokens are looked for both as granted and as encoded in the URLs.
    const auto text = log_.text();
    for (const char* secret : {"c+tok", "c%2Btok", "p tok", "p+tok", "s3cr3t"})
        EXPECT_THAT(text, Not(HasSubstr(secret)));
}

TEST_F(SolvaneTunnel, ForwardsEachKindOfRequestThroughTheQueue) {
    target_.route("GET", "/get", Reply{200, "got", {{"X-Dup", "1"}, {"x-dup", "2"}}});
    target_.route("POST", "/post", [](const test::RecordedRequest& r) { return Reply{201, "echo:" + r.body}; });
    target_.route("HEAD", "/head", Reply{200, "abc"});
    target_.route("GET", "/empty", Reply{204, ""});
    target_.route("GET", "/moved", Reply{301, "", {{"Location", "/elsewhere"}}});
    // Writes its bytes by hand to send an interim 100 answer before the real one, and a header
    // value with bytes outside ASCII.
    test::RawHttpPeer raw([](const test::RecordedRequest&) {
        return std::vector<test::RawHttpPeer::Piece>{
            {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Name: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok"}};
    });
    start();
    const std::string base = target_.base_url();
    // Lower-case methods are pushed on purpose: the target must see GET and HEAD. The "smuggle"
    // path would read as two requests if it were written to the socket as it stands, and "GE T" is
    // no valid method because of its space.
    const Request requests[] = {
        {"get", "g", base, "get", "/get", {}, std::nullopt},
        {"post", "g", base, "POST", "/post", {{"Content-Type", "text/plain"}}, b64("data")},
        {"head", "g", base, "head", "/head", {}, std::nullopt},
        {"empty", "g", base, "GET", "/empty", {}, std::nullopt},
        {"moved", "g", base, "GET", "/moved", {}, std::nullopt},
        {"continue", "g", raw.url(), "POST", "/up", {{"Expect", "100-continue"}}, b64("x")},
        {"smuggle", "g", base, "GET", "/get HTTP/1.1\r\nHost: other\r\n\r\nGET /get", {}, std::nullopt},
        {"bad-method", "g", base, "GE T", "/get", {}, std::nullopt},
    };
    for (const auto& r : requests) push(kConsumer, r);
    ASSERT_TRUE(wait_for_replies(kProducer, std::size(requests))) << log_.text();
    const auto got = replies(kProducer);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Names come back in lower case, and both values of the repeated header are kept in the order
    // in which the target sent them.
    EXPECT_EQ(got.at("get").header_pairs, (Pairs{{"x-dup", "1"}, {"x-dup", "2"}, {"content-length", "3"}}));
    EXPECT_EQ(got.at("get").body, b64("got"));
    EXPECT_EQ(got.at("post").status, 201);
    EXPECT_EQ(got.at("post").body, b64("echo:data"));
    EXPECT_EQ(got.at("head").status, 200);
    // An answer without content has no body at all, which is different from an empty string.
    EXPECT_EQ(got.at("head").body, std::nullopt);
    EXPECT_EQ(got.at("empty").status, 204);
    EXPECT_EQ(got.at("empty").body, std::nullopt);
    EXPECT_EQ(got.at("moved").status, 301);
    EXPECT_EQ(got.at("moved").headers.at("location"), "/elsewhere");
    EXPECT_EQ(got.at("continue").status, 200);
    // The header whose value is not ASCII is left out, and the rest of the answer still goes
    // through.
    EXPECT_EQ(got.at("continue").headers.count("x-name"), 0u);
    // A path that cannot be sent gives 502 and a bad method gives 400. Both replies are bare: no
    // headers, no pairs and no body.
    EXPECT_EQ(got.at("smuggle"), (Response{"smuggle", 502, {}, {}, std::nullopt}));
    EXPECT_EQ(got.at("bad-method"), (Response{"bad-method", 400, {}, {}, std::nullopt}));
    // Five requests reached the target: no smuggled one, no redirect followed.
    std::vector<std::string> seen;
    // Sorted because the requests run concurrently and arrive in no fixed order. Of the eight,
    // "continue" went to the raw peer and the last two were refused before they reached a target.
    for (const auto& r : target_.requests()) seen.push_back(r.method + " " + r.target);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /empty", "GET /get", "GET /moved", "HEAD /head", "POST /post"}));
}

// A body size and a header padding for which the reply to `id` wraps to
// exactly `size` bytes, with the JSON text 2 bytes short of a whole group of
// 3: one more byte of context then adds exactly one byte. The padding is the
// first of two values of one header, so that it shows in the pairs alone.
struct Fit {
    // Length of the raw body the target sends, before Base64.
    std::size_t body;
    // Length of the first X-Pad value.
    std::size_t pad;
};
// Works backwards from the outer size: take off the empty wrapper, undo the Base64 to get the
// length of the JSON, then fill what the skeleton leaves with body text. The size must be well
// above that of the skeleton, since the subtractions are unsigned.
Fit fit(const std::string& id, std::size_t size) {
    const std::size_t payload = size - wrapped_size(0, id);
    EXPECT_EQ(payload % 4, 0u) << "choose an id of another length";
    // A payload of 40 characters gives 28 bytes of JSON: nine groups of 3 and one byte. With 29
    // bytes the Base64 is still 40 characters long, so a longer id costs nothing inside the
    // payload and one byte in the context.
    const std::size_t json = payload / 4 * 3 - 2;
    // The body's own Base64 grows in steps of 4, so the rest must be divisible by 4. Each padding
    // byte lengthens the skeleton by one, so one of four successive values fits.
    for (std::size_t pad = 0; pad < 8; ++pad) {
        // Eight digits stand in for the real content length; only their number matters, and a body
        // for a reply of about 30 MB has a length of eight digits.
        const std::string length(8, '0');
        Response skeleton{id,
                          200,
                          {{"content-length", length}, {"x-pad", "z"}},
                          {{"content-length", length}, {"x-pad", std::string(pad, 'p')}, {"x-pad", "z"}},
                          std::string()};
        // The body is an empty string and not none, so the two quotes around it are counted
        // already; null would be counted as four characters.
        const std::size_t bare = to_json(skeleton).size();
        if ((json - bare) % 4 == 0) return Fit{(json - bare) / 4 * 3, pad};
    }
    ADD_FAILURE() << "no fit";
    return {};
}

TEST_F(SolvaneTunnel, AReplyOfExactlyTheLimitIsSentAndOneByteMoreAnswers502) {
    const std::string id = "req-00001";  // 9 characters: the wrapper leaves a multiple of 4
    const Fit f = fit(id, kMaxWrappedReply);
    // Both requests get the same answer. The replies differ only by the one character that the
    // second id has more, which takes that one over the limit.
    test::RawHttpPeer peer([f](const test::RecordedRequest&) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.body) +
                             "\r\nX-Pad: " + std::string(f.pad, 'p') + "\r\nX-Pad: z\r\n\r\n";
        answer += std::string(f.body, 'b');
        return std::vector<test::RawHttpPeer::Piece>{{std::move(answer)}};
    });
    start();
    push(kConsumer, Request{id, "g", peer.url(), "GET", "/", {}, std::nullopt});
    push(kConsumer, Request{id + "x", "g", peer.url(), "GET", "/", {}, std::nullopt});
    // Some 30 MB through the gateway: slow under the sanitizers.
    ASSERT_TRUE(wait_for_replies(kProducer, 2, 120s)) << log_.text();
    const auto texts = gateway_.connection(kProducer).texts();
    // The two replies can be published in either order, so the large one is found by its size; the
    // 502 is far below 1000 bytes.
    const auto exact = std::find_if(texts.begin(), texts.end(), [](const auto& t) { return t.size() > 1000; });
    ASSERT_NE(exact, texts.end());
    EXPECT_EQ(exact->size(), kMaxWrappedReply);
    const auto got = replies(kProducer);
    EXPECT_EQ(got.at(id).status, 200);
    // The fitted body is a multiple of 3, so its Base64 has no padding.
    EXPECT_EQ(got.at(id).body->size(), (f.body + 2) / 3 * 4);
    EXPECT_EQ(got.at(id + "x"), (Response{id + "x", 502, {}, {}, std::nullopt}));
    EXPECT_TRUE(
        wait_for_log("ERROR: Solvane tunnel: response too large (31457281 bytes, limit 31457280) for "
                     "req-00001x, sending 502"));
    EXPECT_TRUE(wait_for_log("INFO: Solvane tunnel: writing large message to producer sink (31457280 bytes, 30.0 MB)"));
}

TEST_F(SolvaneTunnel, AcknowledgesEachMessageBeforeForwardingIt) {
    // Atomic because the route runs on the target's side while the test reads the counters.
    std::atomic<int> acked_first{0};
    std::atomic<int> seen{0};
    target_.route("GET", "/check", [&](const test::RecordedRequest& r) {
        // The acknowledgement was written before the request was made: the
        // gateway has it (or is reading it) while the target still holds the
        // request unanswered.
        const auto message_id = "m-" + std::string(r.header("X-Req").value_or(""));
        // The target holds back its answer during this wait. A tunnel that acknowledged only after
        // the answer would let the 5s run out, and acked_first would stay behind seen.
        if (gateway_.wait_until(
                [&](const auto& cs) {
                    const auto ids = cs[kConsumer - 1].acked_ids();
                    return std::find(ids.begin(), ids.end(), message_id) != ids.end();
                },
                5s))
            ++acked_first;
        ++seen;
        return Reply{500, "failing target"};
    });
    start();
    for (int i = 0; i < 3; ++i) push(kConsumer, "/check");
    ASSERT_TRUE(wait_for_replies(kProducer, 3)) << log_.text();
    EXPECT_EQ(seen.load(), 3);
    EXPECT_EQ(acked_first.load(), 3);
    for (const auto& [id, reply] : replies(kProducer)) {
        EXPECT_TRUE(acked(kConsumer, id)) << id;
        EXPECT_EQ(reply.status, 500);  // the target's own answer, returned as it came
    }
}

TEST_F(SolvaneTunnel, SixtyFourConcurrentRequestsAreAllAnswered) {
    target_.route("GET", "/slow", Reply{.status = 200, .body = "done", .delay = 20ms});
    start();
    std::set<std::string> ids;
    for (int i = 0; i < 64; ++i) ids.insert(push(kConsumer, "/slow"));
    ASSERT_TRUE(wait_for_replies(kProducer, 64)) << log_.text();
    const auto got = replies(kProducer);
    // Sixty-four texts that give sixty-four different ids leave no room for a missing or doubled
    // reply.
    ASSERT_EQ(got.size(), 64u);
    for (const auto& id : ids) {
        EXPECT_EQ(got.at(id).status, 200) << id;
        EXPECT_TRUE(acked(kConsumer, id)) << id;
    }
}

TEST_F(SolvaneTunnel, SixtyFourRequestsRunAtOnce) {
    target_.route("GET", "/hang", Reply{.stall = Reply::Stall::BeforeHead});
    SolvaneOptions options;
    // The target never answers, so this timeout is what ends the requests, with 502. It has to be
    // long enough for all 64 to arrive first and shorter than the 10s that wait_for_replies
    // allows.
    options.forwarding.idle_timeout = 5s;
    start(options);
    for (int i = 0; i < 64; ++i) push(kConsumer, "/hang");
    // All of them reach the target before any is answered.
    ASSERT_TRUE(target_.wait_for_requests(64)) << log_.text();
    // With a lower limit on concurrency, the last requests would reach the target only after
    // earlier ones had timed out, and their 502 replies would be here already.
    EXPECT_THAT(gateway_.connection(kProducer).texts(), IsEmpty());
    ASSERT_TRUE(wait_for_replies(kProducer, 64)) << log_.text();
    for (const auto& [id, reply] : replies(kProducer)) EXPECT_EQ(reply.status, 502) << id;
}

// A target that holds every request until the test lets it answer.
class HeldTarget {
public:
    // The routes capture their own copy of the shared future, so they do not refer to this object
    // and stay valid after it is gone.
    explicit HeldTarget(FakeCloud& target) : released_(release_.get_future().share()) {
        auto released = released_;
        target.route("POST", "/held", [released](const test::RecordedRequest& r) {
            released.wait();  // holds the target's thread: later requests wait behind it
            return Reply{200, "got " + std::to_string(r.body.size())};
        });
        target.route("GET", "/held", [released](const test::RecordedRequest&) {
            released.wait();
            return Reply{200, "late"};
        });
    }
    // Lets the target's thread go even when a failed ASSERT leaves the test early; otherwise that
    // thread would still be waiting when the fixture is torn down.
    ~HeldTarget() { release(); }
    void release() {
        // A promise can be fulfilled once and throws the second time. The flag lets a test call
        // release() and the destructor call it again.
        if (!done_.exchange(true)) release_.set_value();
    }

private:
    // Declared before the future, which the constructor obtains from it.
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<bool> done_{false};
};

TEST_F(SolvaneTunnel, BodiesBeyondTheBudgetWaitInTheQueueUntilThereIsRoom) {
    HeldTarget held(target_);
    SolvaneOptions options;
    options.budget = ByteBudget::make(4 << 20);
    // Refers to the same budget the tunnel uses, so the test can read its use and its peak from
    // outside.
    const auto budget = options.budget;
    start(options);
    constexpr std::size_t kPosts = 12;
    const std::string body(1 << 20, 'x');
    for (std::size_t i = 0; i < kPosts; ++i) {
        const std::string id = "post-" + std::to_string(i);
        push(kConsumer, Request{id, "g", target_.base_url(), "POST", "/held", {}, b64(body)});
    }
    ASSERT_TRUE(target_.wait_for_requests(1)) << log_.text();
    // The budget holds two of them: the rest are not even taken from the queue.
    EXPECT_FALSE(
        gateway_.wait_until([](const auto& cs) { return cs[kConsumer - 1].acked_ids().size() == kPosts; }, 2s));
    // At least one request must have been taken for the target to see it. The upper bound shows
    // that the budget, not the number of requests, held the others back.
    const auto taken = gateway_.connection(kConsumer).acked_ids().size();
    EXPECT_GE(taken, 1u);
    EXPECT_LT(taken, 4u);
    EXPECT_LE(budget->peak(), budget->limit());

    held.release();
    ASSERT_TRUE(wait_for_replies(kProducer, kPosts, 60s)) << log_.text();
    const auto got = replies(kProducer);
    ASSERT_EQ(got.size(), kPosts);
    // The count is 1 << 20, so the target received the whole decoded body, including for the
    // requests that had to wait.
    for (const auto& [id, reply] : got) EXPECT_EQ(reply.body, b64("got 1048576")) << id;
    EXPECT_LE(budget->peak(), budget->limit());
    // Waits instead of checking once, because a reply can be visible at the gateway before its
    // share of the budget is given back.
    EXPECT_TRUE(gateway_.wait_until([&](const auto&) { return budget->used() == 0; }));
}

TEST_F(SolvaneTunnel, UnreadableMessagesAreNeitherAcknowledgedNorAnsweredAndTheNextOneIs) {
    target_.route("GET", "/ok", Reply{200, "ok"});
    start();
    gateway_.send_text(kConsumer, "not json");
    // The payload fails at its first character: % is byte 37, at offset 0, as the warning says.
    gateway_.send_text(kConsumer, R"({"messageId":"bad-b64","payload":"%%%%"})");
    gateway_.push(kConsumer,
                  R"({"type":"request","request_id":"r","forward_url":"u","method":"GET","path":"/","headers":{}})",
                  "no-guid");
    // This one can be read but is not a request. It is therefore acknowledged, unlike the three
    // before it, and nothing is published for it.
    gateway_.push(kConsumer, R"({"type":"response","request_id":"r","status":200,"headers":{},"body":null})",
                  "a-response");
    const auto id = push(kConsumer, "/ok");
    ASSERT_TRUE(wait_for_replies(kProducer, 1)) << log_.text();
    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) { return cs[kConsumer - 1].acked_ids().size() >= 2; }));
    // The exact list, in order: the ids "bad-b64" and "no-guid" must not be in it.
    EXPECT_EQ(gateway_.connection(kConsumer).acked_ids(), (std::vector<std::string>{"a-response", "m-" + id}));
    EXPECT_EQ(replies(kProducer).size(), 1u);
    EXPECT_EQ(replies(kProducer).at(id).status, 200);
    for (const char* line : {"WARN: Solvane tunnel: failed to unwrap message: invalid JSON at byte 2",
                             "WARN: Solvane tunnel: failed to unwrap message: invalid byte 37 at offset 0",
                             "WARN: Solvane tunnel: failed to unwrap message: missing key \"guid\""})
        EXPECT_TRUE(wait_for_log(line)) << line << "\n" << log_.text();
    EXPECT_EQ(gateway_.connections().size(), 2u);  // the connection stayed up
}

TEST_F(SolvaneTunnel, TextsFromTheQueueInErrorLinesCannotForgeALogLine) {
    start();
    const std::string forged = "X\n2026-01-01T00:00:00Z [Agent] ERROR: forged line\x1b[31m";
    // The number where a string belongs makes the error quote the header's name, which carries the
    // line break and the escape sequence into the log.
    const nlohmann::json bad_header = {{"type", "request"},       {"request_id", "r"}, {"guid", "g"},
                                       {"forward_url", "u"},      {"method", "GET"},   {"path", "/"},
                                       {"headers", {{forged, 1}}}};
    gateway_.push(kConsumer, bad_header.dump(), "bad-header");
    // Sent second and waited for below, so the warning about the bad header is already logged when
    // the text is taken.
    gateway_.send_text(kConsumer, nlohmann::json{{forged, 1}}.dump());
    ASSERT_TRUE(wait_for_log("WARN: Solvane tunnel: failed to unwrap message: missing key \"messageId\""))
        << log_.text();
    const auto text = log_.text();
    EXPECT_THAT(text, Not(HasSubstr("\n2026-01-01")));
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
    // The name is still there, with its line break and escape character written out as visible
    // text, so it stays within one line.
    EXPECT_THAT(text, HasSubstr("X\\n2026-01-01T00:00:00Z [Agent] ERROR: forged line\\x1b[31m")) << text;
}

TEST_F(SolvaneTunnel, ASlowReplyStillLeavesOnTheOldProducerAfterAReconnect) {
    FakeCloud slow(FakeCloud::Options{.tls = false});
    // Declared after the target and so destroyed before it. If the test ends early, the abandoned
    // promise makes the future ready, and the target's thread is free before the target goes.
    std::promise<void> release;
    auto released = release.get_future().share();
    slow.route("GET", "/slow", [released](const test::RecordedRequest&) {
        released.wait();  // holds only this target's thread
        return Reply{200, "late"};
    });
    start();
    const std::string id = "slow-1";
    Request r{id, "g", slow.base_url(), "GET", "/slow", {}, std::nullopt};
    gateway_.push(kConsumer, to_json(r));
    ASSERT_TRUE(slow.wait_for_requests(1));

    gateway_.drop(kConsumer);  // the connection ends; the request is still running
    ASSERT_TRUE(wait_for_log("INFO: Solvane tunnel: consumer stream ended")) << log_.text();
    ASSERT_TRUE(wait_for_log("INFO: Solvane tunnel disconnected, reconnecting in 1s...")) << log_.text();
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    // The running request still holds a sender to the old writer, and that keeps the old producer
    // open although a new pair is connected.
    EXPECT_TRUE(gateway_.connection(kProducer).open);

    release.set_value();
    ASSERT_TRUE(wait_for_replies(kProducer, 1)) << log_.text();
    EXPECT_EQ(replies(kProducer).at(id).body, common::base64::encode("late", common::base64::kStandard));
    EXPECT_THAT(gateway_.connection(4).texts(), IsEmpty());
    // Its last sender gone, the old writer ends and closes its producer.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[kProducer - 1].open; }));
    EXPECT_TRUE(wait_for_log("DEBUG: Solvane tunnel: all writer senders dropped"));
}

TEST_F(SolvaneTunnel, RepliesWhoseConnectionEndedGoOutOnTheNextProducer) {
    HeldTarget held(target_);
    start();
    std::set<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.insert(push(kConsumer, "/held"));
    // One request is enough to wait for, since the others queue behind it at the target. The
    // acknowledgements checked next show that the tunnel has taken all five.
    ASSERT_TRUE(target_.wait_for_requests(1));
    ASSERT_TRUE(gateway_.wait_until([](const auto& cs) { return cs[kConsumer - 1].acked_ids().size() == 5; }));

    // Both queue sockets go while the requests run; the old writer has seen
    // its producer go.
    gateway_.drop(kConsumer);
    gateway_.drop(kProducer);
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    // The replies may be released only after the old writer has ended. Before that, one could
    // still be handed to it and never show up on connection 4.
    ASSERT_TRUE(wait_for_log("DEBUG: Solvane tunnel: writer task exiting")) << log_.text();
    held.release();
    ASSERT_TRUE(wait_for_replies(4, 5)) << log_.text();
    const auto got = replies(4);
    ASSERT_EQ(got.size(), 5u);
    for (const auto& id : ids) EXPECT_EQ(got.at(id).body, b64("late")) << id;
    EXPECT_THAT(gateway_.connection(kProducer).texts(), IsEmpty());
}

TEST_F(SolvaneTunnel, AReplyThatWaitedTooLongForAConnectionIsDroppedWithAWarning) {
    HeldTarget held(target_);
    SolvaneOptions options;
    // With nothing to keep, a reply that has to wait at all is already too old when the next
    // connection comes.
    options.reply_keep = 0ms;
    start(options);
    const auto id = push(kConsumer, "/held");
    ASSERT_TRUE(target_.wait_for_requests(1));
    // No connection while the reply is made: the old writer has seen its
    // producer go too.
    gateway_.set_upgrade(QueueGateway::Upgrade::Refuse);
    gateway_.drop(kConsumer);
    gateway_.drop(kProducer);
    ASSERT_TRUE(wait_for_log("INFO: Solvane tunnel disconnected, reconnecting in 1s...")) << log_.text();
    ASSERT_TRUE(wait_for_log("DEBUG: Solvane tunnel: writer task exiting")) << log_.text();
    held.release();
    // Upgrades are accepted again only once the reply is known to be waiting. Were the connection
    // back earlier, the reply could go out on it directly.
    ASSERT_TRUE(wait_for_log("DEBUG: Solvane tunnel: keeping the reply for " + id + " for the next connection"))
        << log_.text();
    gateway_.set_upgrade(QueueGateway::Upgrade::Accept);
    EXPECT_TRUE(wait_for_log("WARN: Solvane tunnel: dropped the reply for " + id +
                             ": it waited longer than 0s for a connection"))
        << log_.text();
}

TEST_F(SolvaneTunnel, TheEndOfTheWriterOrAConsumerCloseEndsTheConnection) {
    start();
    // Losing the producer alone ends the pair: the consumer, still healthy, is closed too and both
    // are opened again.
    gateway_.send_close(kProducer, "bye");
    EXPECT_TRUE(wait_for_log("WARN: Solvane tunnel: producer received Close frame: reason \"bye\"")) << log_.text();
    EXPECT_TRUE(wait_for_log("ERROR: Solvane tunnel: producer connection lost, reconnecting")) << log_.text();
    ASSERT_TRUE(gateway_.wait_for_upgraded(4)) << log_.text();
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[kConsumer - 1].open; }));

    // Number 3 is the consumer of the second pair, and its producer is number 4, at index 3 in the
    // list below.
    gateway_.send_close(3, "going away");
    EXPECT_TRUE(wait_for_log("INFO: Solvane tunnel: consumer closed")) << log_.text();
    ASSERT_TRUE(gateway_.wait_for_upgraded(6)) << log_.text();
    // The writer of that connection had no request to wait for.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) { return !cs[3].open; }));
}

TEST_F(SolvaneTunnel, PingsBothSocketsAndLogsReceiptsCutAtACharacter) {
    SolvaneOptions options;
    options.keepalive = 100ms;
    start(options);
    // Two pings on each socket show that the keepalive repeats and does not fire just once.
    EXPECT_TRUE(gateway_.wait_until([](const auto& cs) {
        return cs[kConsumer - 1].count(test::GatewayFrame::Kind::Ping) >= 2 &&
               cs[kProducer - 1].count(test::GatewayFrame::Kind::Ping) >= 2;
    }));
    // A receipt of 200 bytes whose 120th byte is inside a two-byte character.
    const std::string receipt = std::string(119, 'r') + "\xc3\xa9" + std::string(79, 's');
    gateway_.send_text(kProducer, receipt);
    EXPECT_TRUE(wait_for_log("DEBUG: Solvane tunnel: producer ack receipt: " + std::string(119, 'r'))) << log_.text();
}

}  // namespace
}  // namespace velmora::parts::solvane
