/*
 * Drives the HTTP client against local servers and checks both what reaches the wire and what
 * comes back. Most tests register routes on a FakeCloud, send one request through a fresh client
 * and then read the requests the server recorded. Raw and flooding peers supply answers that need
 * exact bytes or never end. Failures before a complete head arrive as a failed Result; in a
 * buffered call, a failure while reading the body leaves the status usable and sets body_error
 * instead. Streaming calls hand the body to a sink and report such failures as the call's own
 * error.
 */
#include "common/http_client.hpp"

#include "support/fake_cloud.hpp"
#include "support/flood_peer.hpp"
#include "support/raw_http_peer.hpp"
#include "support/run_async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::common::http {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::Reply;
using testing::HasSubstr;
using testing::Not;

// The temporary Client lives until the end of the full expression, so it outlasts the call that
// run_async completes.
Result<Response> send(Request r, Options o = {}) { return test::run_async(Client().send(std::move(r), o)); }

Options timeout(Clock::duration d) {
    Options o;
    o.timeout = d;
    return o;
}

// Leaves the other options at their defaults. Without this helper a redirect is returned to the
// caller and not followed.
Options redirects(unsigned n) {
    Options o;
    o.max_redirects = n;
    return o;
}

// A local port that refuses connections.
std::uint16_t closed_port() {
    // Port 0 lets the system pick a free port. The acceptor closes on return, so nothing listens
    // on that port afterwards.
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(HttpClient, SendsTheRequestAsWritten) {
    FakeCloud cloud;
    const std::string host = "127.0.0.1:" + std::to_string(cloud.port());
    struct Row {
        Request request;
        Headers wire;  // every header the server read, in order
    };
    // The expected headers show the rules: Host comes first unless the caller supplies one, which
    // then takes its place; the spelling and order of the caller's headers are kept;
    // Content-Length is computed from the body, 7 for {"k":1}.
    const Row rows[] = {
        {{"POST", cloud.base_url() + "/a?x=1", {{"content-TYPE", "application/json"}, {"X-Two", "2"}}, "{\"k\":1}"},
         {{"Host", host}, {"content-TYPE", "application/json"}, {"X-Two", "2"}, {"Content-Length", "7"}}},
        {{"GET", cloud.base_url() + "/a", {{"Accept", "*/*"}}, std::nullopt}, {{"Host", host}, {"Accept", "*/*"}}},
        // POST without a body still says its length; framing headers of the
        // caller never reach the wire.
        {{"POST", cloud.base_url() + "/a", {{"Transfer-Encoding", "chunked"}, {"content-length", "99"}}, std::nullopt},
         {{"Host", host}, {"Content-Length", "0"}}},
        {{"PUT", cloud.base_url() + "/a", {{"Host", "cloud.example"}}, "x"},
         {{"Host", "cloud.example"}, {"Content-Length", "1"}}},
    };
    for (const auto& row : rows) {
        // One server serves all rows, so its record grows and each row checks that exactly one
        // request was added.
        const auto before = cloud.requests().size();
        auto r = send(row.request);
        ASSERT_TRUE(r) << r.error().message;
        // No route is registered, so the server answers 404. That is still a successful call: only
        // transport and validation problems make the Result fail.
        EXPECT_EQ(r->status, 404u);
        const auto got = cloud.requests();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().method, row.request.method);
        // Cutting off the base URL leaves the path with its query, such as "/a?x=1".
        EXPECT_EQ(got.back().target, row.request.url.substr(cloud.base_url().size()));
        EXPECT_EQ(got.back().headers, row.wire) << row.request.method;
        EXPECT_EQ(got.back().body, row.request.body.value_or(""));
    }
}

TEST(HttpClient, ReturnsEveryStatusWithHeadersAndBody) {
    FakeCloud cloud;
    for (unsigned status : {200u, 201u, 302u, 401u, 503u}) {
        Reply reply{status, "body " + std::to_string(status), {{"X-B", "b"}, {"x-a", "a"}}};
        if (status == 302) reply.headers.push_back({"Location", "/elsewhere"});
        // The same route is registered again in every round, and the newest reply has to be the
        // one served.
        cloud.route("GET", "/s", reply);
        auto r = send({"GET", cloud.base_url() + "/s", {}, std::nullopt});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, "body " + std::to_string(status));
        EXPECT_FALSE(r->body_error);
        // A lower bound, because the server may add headers of its own after the two from the
        // reply.
        ASSERT_GE(r->headers.size(), 2u);
        EXPECT_EQ(r->headers[0], (Header{"X-B", "b"}));
        EXPECT_EQ(r->headers[1], (Header{"x-a", "a"}));
        // The lookup ignores case, while the stored name keeps the spelling the server sent.
        EXPECT_EQ(find_header(r->headers, "X-A"), "a");
    }
    // Without redirects allowed, the 302 above was not followed.
    EXPECT_TRUE(cloud.requests_to("/elsewhere").empty());
}

TEST(HttpClient, PassesOverInterimAnswers) {
    test::RawHttpPeer peer([](const test::RecordedRequest&) {
        return std::vector<test::RawHttpPeer::Piece>{
            {"HTTP/1.1 100 Continue\r\n\r\n"},
            {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", 20ms},
            {"HTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone"},
        };
    });
    // The Expect header makes the 100 a fitting first answer. Neither it nor the 103 may be taken
    // for the result.
    Request r{"POST", peer.url("/up"), {{"Expect", "100-continue"}}, "data"};
    const auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201u);
    EXPECT_EQ(find_header(res->headers, "X-Final"), "yes");
    // The Link header belonged to the 103, and headers of interim answers must not leak into the
    // final response.
    EXPECT_EQ(find_header(res->headers, "Link"), std::nullopt);
    EXPECT_EQ(res->body, "done");
    // 101 is an answer of its own.
    test::RawHttpPeer switching([](const test::RecordedRequest&) {
        return std::vector<test::RawHttpPeer::Piece>{{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"}};
    });
    // After a 101 no further HTTP answer follows, so a client that skipped it like the other 1xx
    // codes would wait for nothing.
    const auto up = send(Request{"GET", switching.url("/"), {}, {}});
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->status, 101u);
}

TEST(HttpClient, OneDeadlineCoversTheWholeExchange) {
    FakeCloud cloud;
    cloud.route("GET", "/silent", Reply{.stall = Reply::Stall::BeforeHead});
    cloud.route("GET", "/slow", Reply{.body = "late", .delay = 2000ms});
    cloud.route("GET", "/half", Reply{.body = std::string(1000, 'x'), .stall = Reply::Stall::MidBody});
    cloud.route("GET", "/quick", Reply{.body = "ok", .delay = 50ms});

    for (const char* path : {"/silent", "/slow"}) {
        const auto start = Clock::now();
        auto r = send({"GET", cloud.base_url() + path, {}, std::nullopt}, timeout(300ms));
        ASSERT_FALSE(r) << path;
        EXPECT_THAT(r.error().message, HasSubstr("timed out"));
        // The bound lies between the 300 ms deadline and the 2000 ms delay of "/slow", so passing
        // it shows that the call ended at its deadline and did not wait for the answer.
        EXPECT_LT(Clock::now() - start, 1500ms) << path;
    }
    // The head arrived, the body did not: the status is known, the body is not.
    auto half = send({"GET", cloud.base_url() + "/half", {}, std::nullopt}, timeout(300ms));
    ASSERT_TRUE(half) << half.error().message;
    EXPECT_EQ(half->status, 200u);
    // The part that did arrive is not handed out, so a caller cannot mistake a truncated body for
    // a whole one. Check body_error before using the body.
    EXPECT_EQ(half->body, "");
    ASSERT_TRUE(half->body_error);
    EXPECT_THAT(*half->body_error, HasSubstr("timed out"));

    auto quick = send({"GET", cloud.base_url() + "/quick", {}, std::nullopt}, timeout(5s));
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ(quick->body, "ok");
}

TEST(HttpClient, LimitsTheBufferedBody) {
    FakeCloud cloud;
    cloud.route("GET", "/big", Reply{.body = std::string(5000, 'x')});
    Options o;
    // The body of 5000 bytes exceeds this limit. As with a timeout in the body, the status
    // survives and the error goes into body_error.
    o.max_body = 4096;
    auto r = send({"GET", cloud.base_url() + "/big", {}, std::nullopt}, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    ASSERT_TRUE(r->body_error);
    EXPECT_THAT(*r->body_error, HasSubstr("larger than 4096 bytes"));
}

// What the response's framing may hold beyond its head (a chunk's extension,
// a trailer) is bounded too: a server that sends either without end is cut
// off after a few buffers instead of being held whole.
TEST(HttpClient, RefusesAChunkExtensionOrTrailerWithoutEnd) {
    using Peer = test::FloodPeer<boost::asio::ip::tcp>;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::uint64_t kFlood = 256ull * 1024 * 1024;
    // The first framing leaves a chunk extension open. The second completes a chunk and the final
    // zero chunk, then leaves a trailer value open. The filler contains no line break, so neither
    // can ever end.
    for (const std::string& framing : {head + "5;a=", head + "5\r\nhello\r\n0\r\nX-Trailer: "}) {
        Peer peer({boost::asio::ip::make_address("127.0.0.1"), 0}, framing, std::string(64 * 1024, 'x'), kFlood);
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.endpoint().port()) + "/";
        // The deadline is long so that the size bound ends the call: the text expected below is
        // "failed", not a timeout.
        auto r = send({"GET", url, {}, std::nullopt}, timeout(60s));
        // The error may surface in the body or as a failure of the whole call, and either is
        // accepted.
        const std::string why = r ? r->body_error.value_or("no error") : r.error().message;
        EXPECT_THAT(why, HasSubstr("failed")) << framing;
        // What the loopback's socket buffers hold at most, far below the flood.
        EXPECT_LT(peer.written(), 32u * 1024 * 1024) << framing;
    }
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndUpToTheLimit) {
    FakeCloud cloud;
    // Builds a redirect reply. The routes below use it with both a relative and an absolute
    // Location, so the client has to resolve both kinds.
    auto to = [](std::string location, unsigned status = 302) {
        return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
    };
    cloud.route("GET", "/one", to("/two"));
    cloud.route("GET", "/two", to(cloud.base_url() + "/three?q=1"));
    cloud.route("GET", "/three", Reply{.body = "arrived"});

    auto none = send({"GET", cloud.base_url() + "/one", {}, std::nullopt});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 302u);

    // The path from "/one" over "/two" to "/three" takes two hops, exactly the limit.
    auto two = send({"GET", cloud.base_url() + "/one", {}, std::nullopt}, redirects(2));
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->status, 200u);
    EXPECT_EQ(two->body, "arrived");
    EXPECT_EQ(cloud.requests().back().target, "/three?q=1");

    // Running out of redirects is an error. The last 302 is not returned, unlike in the call that
    // allows none.
    auto one = send({"GET", cloud.base_url() + "/one", {}, std::nullopt}, redirects(1));
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error().message, HasSubstr("too many redirects"));

    // 303 continues as a GET without the body; 307 repeats the POST as it was.
    cloud.route("POST", "/see-other", to("/three", 303));
    cloud.route("POST", "/temporary", to("/posted", 307));
    cloud.route("POST", "/posted", Reply{.body = "posted"});
    const Headers h{{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    auto see_other = send({"POST", cloud.base_url() + "/see-other", h, "{}"}, redirects(1));
    ASSERT_TRUE(see_other) << see_other.error().message;
    EXPECT_EQ(see_other->body, "arrived");
    const auto get = cloud.requests().back();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body, "");
    // Content-Type described the body and is dropped together with it.
    EXPECT_FALSE(get.header("Content-Type"));
    EXPECT_EQ(get.header("Authorization"), "Bearer t");  // same origin

    auto temporary = send({"POST", cloud.base_url() + "/temporary", h, "{\"a\":1}"}, redirects(1));
    ASSERT_TRUE(temporary) << temporary.error().message;
    EXPECT_EQ(temporary->body, "posted");
    EXPECT_EQ(cloud.requests().back().body, "{\"a\":1}");
}

TEST(HttpClient, PlainHttpOnlyWhereTheUrlSaysSoAndNeverAfterHttps) {
    // Serves plain http, whereas a FakeCloud with default options serves https.
    FakeCloud plain(FakeCloud::Options{.tls = false});
    FakeCloud secure;
    plain.route("GET", "/p", Reply{.body = "plain"});
    plain.route("GET", "/up", Reply{.status = 301, .headers = {{"Location", secure.base_url() + "/s"}}});
    secure.route("GET", "/s", Reply{.body = "secure"});
    secure.route("GET", "/down", Reply{.status = 302, .headers = {{"Location", plain.base_url() + "/p"}}});

    ASSERT_EQ(plain.base_url().substr(0, 7), "http://");
    auto p = send({"GET", plain.base_url() + "/p", {}, std::nullopt});
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->body, "plain");

    // Going from http to https is allowed; only the opposite direction is refused.
    auto up = send({"GET", plain.base_url() + "/up", {}, std::nullopt}, redirects(3));
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->body, "secure");

    // Taken before the call to prove that the downgrade is refused before any request reaches the
    // plain server.
    const auto plain_before = plain.requests().size();
    auto down = send({"GET", secure.base_url() + "/down", {}, std::nullopt}, redirects(3));
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error().message, HasSubstr("plain http"));
    EXPECT_EQ(plain.requests().size(), plain_before);

    // An https URL never falls back to plain http: the TLS handshake fails.
    std::string https_to_plain = plain.base_url();
    // Replaces the four characters of "http", which keeps host and port and changes only the
    // scheme.
    https_to_plain.replace(0, 4, "https");
    auto refused = send({"GET", https_to_plain + "/p", {}, std::nullopt}, timeout(5s));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("TLS handshake"));
}

TEST(HttpClient, RefusesServersItCannotVerify) {
    // Declared before the rows because one of them keeps a pointer to it.
    test::TestCa stranger("Untrusted Test CA");
    struct Row {
        FakeCloud::Options server;
        const char* host;  // in the URL
        const char* why;
    };
    // The first two rows have a certificate for another host, reached once by name and once by
    // address, since the two are matched differently. The third names the right host but comes
    // from an authority the client does not know.
    const Row rows[] = {
        {{.cert_host = "other.example"}, "localhost", "hostname mismatch"},
        {{.cert_host = "other.example"}, "127.0.0.1", "IP address mismatch"},
        {{.cert_host = "127.0.0.1", .ca = &stranger}, "127.0.0.1", "unable to get local issuer certificate"},
    };
    for (const auto& row : rows) {
        FakeCloud cloud(row.server);
        cloud.route("GET", "/x", Reply{.body = "must not be read"});
        const std::string url = "https://" + std::string(row.host) + ":" + std::to_string(cloud.port()) + "/x";
        auto r = send({"GET", url, {}, std::nullopt});
        ASSERT_FALSE(r) << row.why;
        EXPECT_THAT(r.error().message, HasSubstr("TLS handshake"));
        EXPECT_THAT(r.error().message, HasSubstr(row.why));
        // The handshake fails before the request is written, so the server must not have seen any
        // of it.
        EXPECT_TRUE(cloud.requests().empty());
    }
}

TEST(HttpClient, SendsTheServerNameAndChecksItAgainstTheCertificate) {
    FakeCloud by_name(FakeCloud::Options{.cert_host = "localhost"});
    by_name.route("GET", "/n", Reply{.body = "named"});
    const std::string by_name_url = "https://localhost:" + std::to_string(by_name.port()) + "/n";
    auto named = send({"GET", by_name_url, {}, std::nullopt});
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(named->body, "named");
    // The name from the URL also goes into the TLS handshake, where a server can use it to choose
    // its certificate.
    EXPECT_EQ(by_name.requests().back().server_name, "localhost");

    // The same server reached by address: its certificate names no address.
    auto by_address = send({"GET", by_name.base_url() + "/n", {}, std::nullopt});
    ASSERT_FALSE(by_address);
    EXPECT_THAT(by_address.error().message, HasSubstr("IP address mismatch"));

    // Addresses are never sent as server names.
    FakeCloud cloud;
    // There is no route for "/", but a 404 is a successful call, which is all that is needed to
    // record the handshake.
    ASSERT_TRUE(send({"GET", cloud.base_url() + "/", {}, std::nullopt}));
    EXPECT_EQ(cloud.requests().back().server_name, "");
}

TEST(HttpClient, ErrorTextsShowNoPathQueryOrHeaderValue) {
    FakeCloud cloud;
    const std::string refused_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/private-path?token=SECRET";
    struct Row {
        Request request;
        const char* says;
    };
    // The secret stands in queries, in header values and in text that is no URL at all. Messages
    // may show the scheme and host, or the name of a header, but not these parts. The value with a
    // line break has to be refused, since on the wire it would start a header of its own.
    const Row rows[] = {
        {{"GET", refused_url, {}, std::nullopt}, "could not connect to https://127.0.0.1:"},
        {{"GET",
          cloud.base_url() + "/private-path?token=SECRET",
          {{"Agent-Secret", "SECRET\r\nX-Injected: 1"}},
          std::nullopt},
         "invalid value for header \"Agent-Secret\""},
        {{"GET", cloud.base_url() + "/private-path?token=SECRET", {{"Bad Name", "SECRET"}}, std::nullopt},
         "invalid header name"},
        {{"GET WITH SPACE", cloud.base_url() + "/", {}, std::nullopt}, "invalid request method"},
        {{"GET", "ftp://127.0.0.1/private-path?token=SECRET", {}, std::nullopt}, "unsupported URL scheme"},
        {{"GET", "https:///private-path?token=SECRET", {}, std::nullopt}, "URL without a host"},
        {{"GET", "not a url SECRET", {}, std::nullopt}, "invalid URL"},
    };
    for (const auto& row : rows) {
        auto r = send(row.request);
        ASSERT_FALSE(r) << row.says;
        EXPECT_THAT(r.error().message, HasSubstr(row.says));
        EXPECT_THAT(r.error().message, Not(HasSubstr("SECRET")));
        EXPECT_THAT(r.error().message, Not(HasSubstr("private-path")));
    }
    // The faulty requests were refused before anything was sent; the first row went to the closed
    // port.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpClient, StreamsALargeBodyInPiecesWithAnIdleDeadline) {
    FakeCloud cloud;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
    // buffers and a lost, doubled or swapped piece changes the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    cloud.route("GET", "/bundle", Reply{.body = big, .headers = {{"Content-Type", "application/zip"}}});
    cloud.route("GET", "/moved", Reply{.status = 302, .headers = {{"Location", "/bundle"}}});
    cloud.route("GET", "/stuck", Reply{.body = std::string(100000, 'x'), .stall = Reply::Stall::MidBody});

    struct Got {
        unsigned status = 0;
        std::string body;
        int pieces = 0;
    };
    // The sink writes into the caller's Got, so what arrived before a failure can still be
    // inspected. The sink is a local, which works because run_async finishes the transfer before
    // the lambda returns.
    auto stream = [&](std::string path, StreamOptions o, Got& got) {
        BodySink sink;
        sink.on_head = [&got](const ResponseHead& h) -> Result<void> {
            got.status = h.status;
            return {};
        };
        sink.on_data = [&got](std::string_view piece) -> Result<void> {
            got.body.append(piece);
            ++got.pieces;
            return {};
        };
        return test::run_async(Client().stream({"GET", cloud.base_url() + path, {}, std::nullopt}, o, sink));
    };

    StreamOptions o;
    o.max_redirects = 10;
    o.idle_timeout = 10s;  // generous: a loaded test machine must not cut a live transfer
    Got whole;
    auto head = stream("/moved", o, whole);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(find_header(head->headers, "content-type"), "application/zip");
    EXPECT_EQ(whole.status, 200u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(whole.body == big);
    // More than one piece shows that the body was not collected and delivered as a whole.
    EXPECT_GT(whole.pieces, 1);

    StreamOptions limited = o;
    // A limit of 1 MiB against a body of a little over 3 MiB.
    limited.max_body = 1024 * 1024;
    Got cut;
    auto too_big = stream("/bundle", limited, cut);
    ASSERT_FALSE(too_big);
    EXPECT_THAT(too_big.error().message, HasSubstr("larger than 1048576 bytes"));

    Got stuck;
    StreamOptions impatient = o;
    impatient.idle_timeout = 300ms;
    auto idle = stream("/stuck", impatient, stuck);
    ASSERT_FALSE(idle);
    EXPECT_THAT(idle.error().message, HasSubstr("timed out"));
    // The server stalls after half of the 100000 bytes. All of that half has already reached the
    // sink, so a caller that streams must discard partial data itself when the call fails.
    EXPECT_EQ(stuck.body.size(), 50000u);

    // The sink can stop the transfer (a full disk, say) with its own error.
    BodySink refusing;
    // Only on_data is set here, so the client also has to cope with a sink without on_head.
    refusing.on_data = [](std::string_view) -> Result<void> { return fail("disk full"); };
    auto stopped =
        test::run_async(Client().stream({"GET", cloud.base_url() + "/bundle", {}, std::nullopt}, o, refusing));
    ASSERT_FALSE(stopped);
    // The sink's message is passed on unchanged, with nothing added by the client.
    EXPECT_EQ(stopped.error().message, "disk full");
}

}  // namespace
}  // namespace velmora::common::http
