#include "parts/solvane/forward.hpp"

#include "common/base64.hpp"
#include "support/base64.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_peer.hpp"
#include "support/test_runtime.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::RawHttpPeer;
using test::Reply;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using test::b64;
std::string unb64(std::string_view s) { return *common::base64::decode_to_string(s, common::base64::kStandard); }

TEST(ForwardedRequest, TargetUrlTrimsTheBaseAndAppendsThePathAsGiven) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"http://h:8080//", "/a/b?q=1", "http://h:8080/a/b?q=1"},
        {"http://h/base/", "/x", "http://h/base/x"},
        {"http://h", "", "http://h"},
        {"http://h/app", "x", "http://h/appx"},
    };
    for (auto [base, path, want] : cases) EXPECT_EQ(target_url(base, path), want);
}

TEST(ForwardedRequest, MethodIsUpperCasedAndMustBeAToken) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"get", "GET"},
        {"Patch", "PATCH"},
        {"connect", "CONNECT"},
        {"m-search", "M-SEARCH"},
        {"po\u017Ft", "POST"},        // long s
        {"opt\u0131ons", "OPTIONS"},  // dotless i
        {"\uFB06atus", "STATUS"},     // st ligature
        {"", std::nullopt},
        {"GE T", std::nullopt},
        {"G\u00C9T", std::nullopt},
        {"GET\n", std::nullopt},
        {"GET/1", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(http_method(in), want) << in;
}

TEST(ForwardedRequest, HopByHopRequestHeadersAreDroppedInAnyLetterCase) {
    const auto out = forwarded_headers({{"Host", "evil"},
                                        {"CONNECTION", "close"},
                                        {"keep-alive", "1"},
                                        {"Transfer-Encoding", "chunked"},
                                        {"X-Custom", "v"},
                                        {"authorization", "Bearer t"}});
    EXPECT_EQ(out, (common::http::Headers{{"X-Custom", "v"}, {"authorization", "Bearer t"}}));
}

TEST(ForwardedRequest, ReplyHeadersAreGroupedByFirstAppearanceInLowerCase) {
    const auto got = reply_headers({{"Set-Cookie", "a=1"},
                                    {"Content-Type", "text/plain"},
                                    {"set-cookie", "b=2"},
                                    {"X-Bin", "caf\xc3\xa9"},
                                    {"X-Tab", "a\tb"},
                                    {"X-Empty", ""}});
    EXPECT_EQ(got.pairs, (Pairs{{"set-cookie", "a=1"},
                                {"set-cookie", "b=2"},
                                {"content-type", "text/plain"},
                                {"x-tab", "a\tb"},
                                {"x-empty", ""}}));
    EXPECT_EQ(got.headers,
              (std::map<std::string, std::string>{
                  {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}, {"x-empty", ""}}));
}

TEST(ForwardedRequest, LoggedUrlsCarryNoCredentialsOrQuery) {
    EXPECT_EQ(loggable_url("http://user:pw@h:8080/p/a?token=x#f"), "http://h:8080/p/a");
    EXPECT_EQ(loggable_url("https://h"), "https://h");
    EXPECT_EQ(loggable_url("not a url"), "(not a valid URL)");
}

// Runs requests against local targets and reads the replies that they queue.
class Forwarding : public testing::Test {
protected:
    Response forward(Request r, ForwardingOptions options = {}) {
        auto client = build_forwarding_client(options);
        auto queue = make_outbound_queue();
        auto body = [](Request req, std::shared_ptr<const ForwardingClient> c,
                       OutboundSender s) -> asio::awaitable<void> {
            auto op = handle_forwarded_request(std::move(req), std::move(c), std::move(s));
            co_await std::move(op);
        };
        rt_.run(body(std::move(r), *client, queue->sender()));
        auto item = rt_.run(queue->receive());
        last_text_ = std::move(std::get<1>(item).text);
        const auto v = nlohmann::json::parse(last_text_);
        EXPECT_EQ(v.size(), 2u);
        auto m = read_tunnel_message(unb64(v.at("payload").get<std::string>()));
        EXPECT_TRUE(m) << m.error().message;
        EXPECT_EQ(v.at("context"), std::get<Response>(*m).request_id);
        return std::get<Response>(*m);
    }
    static Request request(std::string url, std::string method = "GET", std::string path = "/") {
        return Request{"req-1", "guid", std::move(url), std::move(method), std::move(path), {}, std::nullopt};
    }
    bool logged(const std::string& line) {
        const auto lines = log_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::LogCapture log_{log::Level::Debug};
    FakeCloud target_{FakeCloud::Options{.tls = false}};
    std::string last_text_;
    test::TestRuntime rt_;
};

TEST_F(Forwarding, SendsTheRequestAsTheCloudGaveItAndReturnsTheAnswer) {
    target_.route("POST", "/api/items", Reply{201, "created", {{"Content-Type", "text/plain"}, {"X-Id", "7"}}});
    auto r = request(target_.base_url() + "//", "post", "/api/items?x=1");
    r.headers = {
        {"X-Custom", "v"}, {"Host", "elsewhere"}, {"Connection", "close"}, {"Content-Type", "application/json"}};
    r.body = b64(R"({"a":1})");
    const auto reply = forward(r);
    EXPECT_EQ(reply, (Response{"req-1",
                               201,
                               {{"content-length", "7"}, {"content-type", "text/plain"}, {"x-id", "7"}},
                               {{"content-type", "text/plain"}, {"x-id", "7"}, {"content-length", "7"}},
                               b64("created")}));
    const auto seen = target_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/items?x=1");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("X-Custom"), "v");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(target_.port()));
    EXPECT_EQ(seen[0].header("Connection"), std::nullopt);
    EXPECT_TRUE(
        logged("DEBUG: Solvane tunnel: forwarding post " + target_.base_url() + "/api/items (request_id=req-1)"))
        << log_.text();
    EXPECT_TRUE(logged("DEBUG: Solvane tunnel: response 201 for request_id=req-1"));
    EXPECT_TRUE(
        logged("INFO: Solvane tunnel: sending response for req-1 (" + std::to_string(last_text_.size()) + " bytes)"));
    EXPECT_TRUE(
        logged("INFO: Solvane tunnel: response sent for req-1 (" + std::to_string(last_text_.size()) + " bytes)"));
}

TEST_F(Forwarding, EmptyBodiesAreNullAndHeadAndRedirectsAreReturnedAsTheyCame) {
    target_.route("GET", "/empty", Reply{204, ""});
    target_.route("HEAD", "/file", Reply{200, "twelve bytes"});
    target_.route("GET", "/old", Reply{302, "", {{"Location", "/new"}}});
    target_.route("PUT", "/put", Reply{200, "ok"});
    EXPECT_EQ(forward(request(target_.base_url(), "GET", "/empty")).body, std::nullopt);
    const auto head = forward(request(target_.base_url(), "HEAD", "/file"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, std::nullopt);
    EXPECT_EQ(head.headers.at("content-length"), "12");
    const auto moved = forward(request(target_.base_url(), "GET", "/old"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers.at("location"), "/new");
    // An empty Base64 body is an empty body, not none.
    auto put = request(target_.base_url(), "PUT", "/put");
    put.body = "";
    EXPECT_EQ(forward(put).status, 200);
    const auto seen = target_.requests();
    ASSERT_EQ(seen.size(), 4u);  // the redirect was not followed
    EXPECT_EQ(seen[3].header("Content-Length"), "0");
}

TEST_F(Forwarding, ABodyArrivingInPiecesOfAnyLengthIsWrappedAsTheWhole) {
    // Chunks of 1 to 7 bytes, each read on its own, then one of several reads.
    std::string body;
    std::vector<RawHttpPeer::Piece> pieces{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    for (std::size_t n = 1; n <= 7; ++n) {
        const std::string chunk(n, static_cast<char>('a' + n));
        body += chunk;
        pieces.push_back({fmt::format("{:x}\r\n{}\r\n", n, chunk), 5ms});
    }
    const std::string big(200 * 1024 + 1, '\xfe');
    body += big;
    pieces.push_back({fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n", 5ms});
    RawHttpPeer peer([pieces](const test::RecordedRequest&) { return pieces; });
    const auto reply = forward(request(peer.url()));
    EXPECT_EQ(reply.body, b64(body));
    // Byte for byte what wrapping the whole reply at once gives.
    EXPECT_EQ(last_text_, wrap_for_pulsar(reply, reply.request_id));
}

TEST_F(Forwarding, RawAnswersInterimResponsesDuplicateAndNonAsciiHeaders) {
    RawHttpPeer peer([](const test::RecordedRequest&) {
        return std::vector<RawHttpPeer::Piece>{
            {"HTTP/1.1 100 Continue\r\n\r\n"},
            {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Name: caf\xc3\xa9\r\nset-cookie: b=2\r\n"
             "Content-Length: 2\r\n\r\nhi",
             20ms},
        };
    });
    auto r = request(peer.url(), "POST", "/upload");
    r.headers = {{"Expect", "100-continue"}};
    r.body = b64("data");
    const auto reply = forward(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header_pairs, (Pairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-length", "2"}}));
    EXPECT_EQ(reply.headers.at("set-cookie"), "b=2");
    EXPECT_EQ(reply.headers.count("x-name"), 0u);
    EXPECT_EQ(reply.body, b64("hi"));
}

TEST_F(Forwarding, AHeaderValueWithAControlCharacterIsSkippedAndTheRestForwarded) {
    RawHttpPeer peer([](const test::RecordedRequest&) {
        return std::vector<RawHttpPeer::Piece>{
            {"HTTP/1.1 100 Continue\r\nX-Esc: a\x1b[31m\r\n\r\n"},
            {"HTTP/1.1 200 OK\r\nX-Esc: a\x1b[31m\r\nX-Keep: 1\r\nX-Del: a\x7f"
             "b\r\nX-Tab: a\tb\r\n"
             "X-Nul: a" +
             std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\nhi"},
        };
    });
    const auto reply = forward(request(peer.url()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header_pairs, (Pairs{{"x-keep", "1"}, {"x-tab", "a\tb"}, {"content-length", "2"}}));
    EXPECT_EQ(reply.body, b64("hi"));
    for (const char* name : {"X-Esc", "X-Del", "X-Nul"})
        EXPECT_TRUE(logged(std::string("DEBUG: Solvane tunnel: skipped response header ") + name + " for req-1"))
            << name << "\n"
            << log_.text();
    // The value is never logged.
    EXPECT_THAT(log_.text(), Not(HasSubstr("[31m")));
}

TEST_F(Forwarding, BadMethodsAndBodiesAnswer400WithoutARequest) {
    const auto no_method = forward(request(target_.base_url(), "GE T"));
    EXPECT_EQ(no_method, (Response{"req-1", 400, {}, {}, std::nullopt}));
    EXPECT_EQ(to_json(no_method), R"({"type":"response","request_id":"req-1","status":400,"headers":{},"body":null})");
    auto bad_body = request(target_.base_url(), "POST");
    bad_body.body = "aGk";  // padding left off
    EXPECT_EQ(forward(bad_body).status, 400);
    EXPECT_TRUE(logged("WARN: Solvane tunnel: bad body encoding for req-1: invalid length 3")) << log_.text();
    EXPECT_THAT(target_.requests(), IsEmpty());
}

TEST_F(Forwarding, WhatCouldSmuggleARequestOrReachAnotherHostAnswers502WithNothingSent) {
    const std::string base = target_.base_url();
    struct Case {
        std::string forward_url;
        std::string path;
        std::map<std::string, std::string> headers;
        std::string why;
    };
    const Case cases[] = {
        {base, "/a\r\nX-Injected: 1", {}, "the target URL holds a control character"},
        {base, "/a HTTP/1.1\r\n\r\nGET /b", {}, "the target URL holds a control character"},
        {base, "/a\x7f", {}, "the target URL holds a control character"},
        {base, "@evil.example/", {}, "the path does not begin with \"/\""},
        {base, ".evil.example/", {}, "the path does not begin with \"/\""},
        {base, "/a b", {}, "the target URL is not a valid URL"},
        {"file:///etc", "/passwd", {}, "the target URL is not an http or https URL"},
        {"gopher://127.0.0.1:1", "/", {}, "the target URL is not an http or https URL"},
        {base, "/", {{"X-A", "1\r\nX-Injected: 2"}}, "invalid value for header \"X-A\""},
        {base, "/", {{"X-A", "1\nX-Injected: 2"}}, "invalid value for header \"X-A\""},
        {base, "/", {{"X-A", std::string("a\0b", 3)}}, "invalid value for header \"X-A\""},
        {base, "/", {{"X-A\r\nX-B", "1"}}, "invalid header name"},
        {base, "/", {{"X A", "1"}}, "invalid header name"},
    };
    for (const auto& c : cases) {
        log_.clear();
        auto r = request(c.forward_url, "GET", c.path);
        r.headers = c.headers;
        EXPECT_EQ(forward(r), (Response{"req-1", 502, {}, {}, std::nullopt})) << c.path;
        EXPECT_TRUE(logged("ERROR: Solvane tunnel: forward failed for req-1: " + c.why)) << c.path << "\n"
                                                                                         << log_.text();
        // The log shows no control character of the request.
        EXPECT_THAT(log_.text(), Not(HasSubstr("X-Injected: 1\n")));
    }
    EXPECT_THAT(target_.requests(), IsEmpty());
    // A tab is allowed in a header value.
    target_.route("GET", "/", Reply{200, "ok"});
    auto tab = request(base);
    tab.headers = {{"X-A", "1\t2"}};
    EXPECT_EQ(forward(tab).status, 200);
}

TEST_F(Forwarding, FailuresOfTheTargetAnswer502WithTheirLine) {
    // Nothing listens.
    const auto refused = forward(request("http://127.0.0.1:1"));
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(log_.text().find("ERROR: Solvane tunnel: forward failed for req-1: could not connect to "
                                 "http://127.0.0.1:1") != std::string::npos)
        << log_.text();

    // Silent before the head, or in the middle of the body: the idle deadline.
    ForwardingOptions quick;
    quick.idle_timeout = 200ms;
    target_.route("GET", "/hang", Reply{.stall = Reply::Stall::BeforeHead});
    target_.route("GET", "/half", Reply{.status = 200, .body = std::string(1000, 'x'), .stall = Reply::Stall::MidBody});
    EXPECT_EQ(forward(request(target_.base_url(), "GET", "/hang"), quick).status, 502);
    EXPECT_TRUE(logged("ERROR: Solvane tunnel: forward failed for req-1: reading the response from " +
                       target_.base_url() + " failed: timed out"))
        << log_.text();
    const auto half = forward(request(target_.base_url(), "GET", "/half"), quick);
    EXPECT_EQ(half, (Response{"req-1", 502, {}, {}, std::nullopt}));  // the headers read are dropped
    EXPECT_TRUE(
        logged("ERROR: Solvane tunnel: failed to read response body for req-1: reading the response body "
               "from " +
               target_.base_url() + " failed: timed out"))
        << log_.text();

    // https is verified: a certificate from a CA nothing trusts is refused.
    test::TestCa untrusted("Untrusted CA");
    FakeCloud self_signed(FakeCloud::Options{.ca = &untrusted});
    self_signed.route("GET", "/", Reply{200, "secret"});
    EXPECT_EQ(forward(request(self_signed.base_url())).status, 502);
    EXPECT_THAT(self_signed.requests(), IsEmpty());
}

TEST_F(Forwarding, ATargetNeverSilentLongEnoughForTheIdleDeadlineIsAnswered502AtTheTotalOne) {
    // Each would end with a 200 after 3 s: a body trickled a byte at a time,
    // and interim answers one after another.
    std::vector<RawHttpPeer::Piece> trickled{{"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"}};
    std::vector<RawHttpPeer::Piece> interim;
    for (int i = 0; i < 30; ++i) {
        trickled.push_back({"x", 100ms});
        interim.push_back({"HTTP/1.1 100 Continue\r\n\r\n", 100ms});
    }
    interim.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ForwardingOptions options;
    options.idle_timeout = 10s;
    options.total_timeout = 500ms;
    for (const auto* pieces : {&trickled, &interim}) {
        RawHttpPeer peer([pieces](const test::RecordedRequest&) { return *pieces; });
        EXPECT_EQ(forward(request(peer.url()), options), (Response{"req-1", 502, {}, {}, std::nullopt})) << log_.text();
        EXPECT_THAT(log_.text(), HasSubstr("failed: timed out"));
        log_.clear();
    }
}

TEST_F(Forwarding, AnOversizedBodyIsReadOnlyUntilItCannotFit) {
    // 20 MiB of body would wrap to over 35 MiB.
    const std::string body(20 * 1024 * 1024, 'z');
    target_.route("GET", "/big", Reply{200, body});
    EXPECT_EQ(forward(request(target_.base_url(), "GET", "/big")).status, 502);
    // The line gives the size reached when reading stopped: just over the limit.
    const auto lines = log_.lines();
    const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.starts_with("ERROR: Solvane tunnel: response too large (");
    });
    ASSERT_NE(it, lines.end()) << log_.text();
    const auto size = std::stoull(it->substr(std::string("ERROR: Solvane tunnel: response too large (").size()));
    EXPECT_GT(size, kMaxWrappedReply);
    EXPECT_LT(size, kMaxWrappedReply + 256 * 1024);
}

}  // namespace
}  // namespace velmora::parts::solvane
