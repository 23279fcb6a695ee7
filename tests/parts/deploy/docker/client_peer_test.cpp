// The Docker client and the container manager against a scripted daemon on a
// Unix socket: version negotiation, exact requests, and every kind of bad
// answer (malformed, cut short, never sent, error statuses).
#include "parts/cc_global.hpp"
#include "parts/deploy/docker/client.hpp"
#include "parts/settings.hpp"
#include "parts/deploy/docker/manager.hpp"
#include "parts/deploy/docker/pull.hpp"
#include "parts/deploy/docker/progress.hpp"
#include "parts/deploy/docker/registry_auth.hpp"
#include "parts/deploy/docker/transport.hpp"

#include "parts/cc/program_logs/log_positions.hpp"
#include "support/flood_peer.hpp"
#include "support/log_capture.hpp"
#include "support/resident.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_http_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace velmora::parts::deploy::docker {
namespace {

using test::chunked;
using test::http_answer;
using test::UnixHttpPeer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Reply = UnixHttpPeer::Reply;

// Without a CRLF, find returns npos and the whole text comes back, so a cut request is still shown
// in full.
std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// A daemon that speaks `version` and answers each request line from `routes`
// (404 for the rest).
UnixHttpPeer::Handler daemon(std::string version, std::map<std::string, Reply> routes) {
    // Both arguments are captured by value, because the peer keeps calling the handler after
    // daemon() has returned. The lookup compares the entire request line, so a wrong API version,
    // parameter order or encoding gets the 404 and fails the test that expected a route.
    return [version, routes](const std::string& request) -> Reply {
        const auto line = request_line(request);
        if (line == "GET /_ping HTTP/1.1") {
            std::vector<std::pair<std::string, std::string>> headers;
            // An empty version leaves the Api-Version header out, which stands for a daemon that
            // does not tell its version.
            if (!version.empty()) headers.emplace_back("Api-Version", version);
            return {http_answer(200, "OK", headers)};
        }
        auto it = routes.find(line);
        if (it != routes.end()) return it->second;
        return {http_answer(404, R"({"message":"page not found"})")};
    };
}

class ClientPeerTest : public ::testing::Test {
protected:
    std::filesystem::path sock() const { return tmp_ / "d.sock"; }
    // Making a client needs no listening peer: a missing daemon shows up only in the first call.
    // Tests that wait for a time-out pass a short one, the others get ten seconds so that a slow
    // machine does not fail them.
    Client client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return Client::connect_with_socket(sock().string(), timeout);
    }
    test::TempDir tmp_;
};

TEST(DockerSocket, FollowsTheLocalDefaults) {
    EXPECT_EQ(docker_socket_from_env(nullptr), "/var/run/docker.sock");
    EXPECT_EQ(docker_socket_from_env(""), "/var/run/docker.sock");
    EXPECT_EQ(docker_socket_from_env("unix:///tmp/x/docker.sock"), "/tmp/x/docker.sock");
    EXPECT_EQ(docker_socket_from_env("unix://"), "/var/run/docker.sock");
    EXPECT_EQ(docker_socket_from_env("tcp://127.0.0.1:2375"), "/var/run/docker.sock");
    EXPECT_EQ(docker_socket_from_env("ssh://host"), "/var/run/docker.sock");
}

TEST(DockerApiVersion, TheLowerOfTwoWins) {
    EXPECT_EQ(lower_api_version("1.41", "1.53"), "1.41");
    // Parts are compared as numbers: 1.100 is above 1.53, though a comparison as text would put it
    // below. A version that cannot be read yields the second argument.
    EXPECT_EQ(lower_api_version("1.100", "1.53"), "1.53");
    EXPECT_EQ(lower_api_version("2.0", "1.53"), "1.53");
    EXPECT_EQ(lower_api_version("junk", "1.53"), "1.53");
}

TEST_F(ClientPeerTest, AsksTheDaemonsVersionOnceAndUsesTheLower) {
    struct Case {
        std::string daemon_version;
        std::string used;
    };
    // The three rows are a daemon older than the client's 1.53, one newer than it, which is capped
    // at 1.53, and one that names no version, for which 1.24 is assumed.
    for (const Case& c : {Case{"1.41", "1.41"}, Case{"1.99", "1.53"}, Case{"", "1.24"}}) {
        UnixHttpPeer peer(sock(), daemon(c.daemon_version, {}));
        const auto docker = client();
        (void)test::run_async(docker.list_containers(true));
        (void)test::run_async(docker.list_containers(false));
        const auto requests = peer.requests();
        // Two listings by one client make three requests, not four: the ping comes first and its
        // result is kept for the second call.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(request_line(requests[0]), "GET /_ping HTTP/1.1");
        EXPECT_EQ(request_line(requests[1]), "GET /v" + c.used + "/containers/json?all=true HTTP/1.1");
        EXPECT_EQ(request_line(requests[2]), "GET /v" + c.used + "/containers/json?all=false HTTP/1.1");
    }
}

TEST_F(ClientPeerTest, ParsesListingsAndRequestsEveryOperationExactly) {
    // The entries differ in what they leave out: c1 has every field read below, c2 has no Labels,
    // and c3 has null Labels and no State. An absent field must become nullopt and must not fail
    // the whole listing.
    const std::string listing =
        R"([{"Id":"c1","Names":["/prog-1"],"Image":"img","State":"running","Status":"Up","Created":1700000000,)"
        R"("Labels":{"qrv.app.appName":"One"}},{"Id":"c2","Names":["//prog-1","/alias"],"State":"exited"},)"
        R"({"Id":"c3","Names":["/prog-10"],"Labels":null}])";
    UnixHttpPeer peer(sock(),
                      daemon("1.41", {
                                         {"GET /v1.41/containers/json?all=true HTTP/1.1", {http_answer(200, listing)}},
                                         {"POST /v1.41/containers/create?name=prog-1&platform= HTTP/1.1",
                                          {http_answer(201, R"({"Id":"abc123","Warnings":["w"]})")}},
                                         {"POST /v1.41/containers/prog-1/start HTTP/1.1", {http_answer(204, "")}},
                                         {"POST /v1.41/containers/prog-1/stop HTTP/1.1", {http_answer(304, "")}},
                                         {"DELETE /v1.41/containers/prog-1?v=false&force=true&link=false HTTP/1.1",
                                          {http_answer(204, "")}},
                                     }));
    const auto docker = client();
    const auto listed = test::run_async(docker.list_containers(true));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].names, std::vector<std::string>{"/prog-1"});
    EXPECT_EQ((*listed)[0].created, 1700000000);
    EXPECT_EQ((*listed)[0].labels, (std::map<std::string, std::string>{{"qrv.app.appName", "One"}}));
    EXPECT_EQ((*listed)[1].labels, std::nullopt);
    EXPECT_EQ((*listed)[2].state, std::nullopt);

    ContainerConfig config;
    config.image = "img:1";
    config.labels = std::map<std::string, std::string>{{"k", "v"}};
    // The first member is left unset, and the body expected below has no key for it: an unset
    // field is omitted, not sent as null.
    config.host_config = HostConfig{std::nullopt, "host", RestartPolicy{"always", 0}, true};
    const auto created = test::run_async(docker.create_container("prog-1", "", config));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "abc123");
    EXPECT_TRUE(test::run_async(docker.start_container("prog-1")));
    EXPECT_TRUE(test::run_async(docker.stop_container("prog-1")));  // 304: already stopped
    EXPECT_TRUE(test::run_async(docker.remove_container("prog-1", {false, true, false})));

    const auto requests = peer.requests();
    // In order: ping, list, create, start, stop, remove. That is why the create request sits at
    // index 2.
    ASSERT_EQ(requests.size(), 6u);
    const auto& create = requests[2];
    EXPECT_THAT(create, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_THAT(create, HasSubstr("Host: docker\r\n"));
    // The body begins four bytes after the start of the blank line's "\r\n\r\n". It is compared as
    // text, so it also fixes the compact form and the sorted keys at each level.
    EXPECT_EQ(
        create.substr(create.find("\r\n\r\n") + 4),
        R"({"HostConfig":{"NetworkMode":"host","Privileged":true,"RestartPolicy":{"MaximumRetryCount":0,"Name":"always"}},"Image":"img:1","Labels":{"k":"v"}})");
}

TEST_F(ClientPeerTest, ListingMapAndWholeNameLookups) {
    const std::string listing =
        R"([{"Names":["/prog-1"],"State":"running","Created":5},{"Names":["//prog-1","/alias"],"State":"exited"},)"
        R"({"Names":["/prog-10"]},{"Names":[]}])";
    UnixHttpPeer peer(sock(),
                      daemon("1.41", {{"GET /v1.41/containers/json?all=true HTTP/1.1", {http_answer(200, listing)}}}));
    const DockerManager manager(client());
    const auto map = test::run_async(manager.list_containers());
    ASSERT_TRUE(map);
    // Four entries give two keys. The entry listed as //prog-1 neither replaces the first prog-1
    // nor gets a key of its own, and the one without names is left out. For prog-10 a missing
    // State reads as an empty string, while a missing Created stays nullopt.
    EXPECT_EQ(*map, (std::map<std::string, ProgramStatus>{{"prog-1", {"prog-1", "running", 5}},
                                                          {"prog-10", {"prog-10", "", std::nullopt}}}));
    EXPECT_EQ((*test::run_async(manager.find_container_by_name("prog-1")))->state, "running");
    EXPECT_EQ((*test::run_async(manager.find_container_by_name("alias")))->state, "exited");
    // "prog" is the beginning and "rog-1" the end of a listed name. Docker's own name filter
    // matches parts of names, so a lookup that acts on a container has to compare whole names.
    EXPECT_FALSE(*test::run_async(manager.find_container_by_name("prog")));
    EXPECT_FALSE(*test::run_async(manager.find_container_by_name("rog-1")));
}

TEST_F(ClientPeerTest, RefusesBadNamesBeforeAnyRequest) {
    UnixHttpPeer peer(sock(), daemon("1.41", {}));
    const auto docker = client();
    // The name becomes part of the request path, so a slash in it could turn one call into
    // another: "x/start" or "../containers/x" would address a different endpoint.
    for (const char* bad : {"../containers/x", "a b", "x/start", "", "/x"}) {
        const auto r = test::run_async(docker.start_container(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DockerError::Kind::InvalidName);
        EXPECT_FALSE(test::run_async(docker.inspect_container(bad)));
        EXPECT_FALSE(test::run_async(docker.logs(bad, {})));
        EXPECT_FALSE(test::run_async(docker.remove_container(bad, {})));
    }
    // Not even the ping was sent, so the name is checked before the version is negotiated.
    EXPECT_TRUE(peer.requests().empty());
    // Image references are percent-encoded in the query.
    (void)test::run_async(docker.create_image("host:5000/team/app:1 x&y=z", std::nullopt));
    // The ping now comes first, so the pull is the last request. With & and = encoded, the
    // reference stays a single value and cannot add a query parameter of its own.
    EXPECT_EQ(request_line(peer.requests().back()),
              "POST /v1.41/images/create?fromImage=host%3A5000%2Fteam%2Fapp%3A1%20x%26y%3Dz HTTP/1.1");
}

TEST_F(ClientPeerTest, ADaemonThatIsDownOrRestarts) {
    // No peer listens yet, so the connect itself fails. The error names the socket path, and the
    // pull with credentials reports the same kind as the listing.
    const auto r = test::run_async(client().list_containers(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DockerError::Kind::Connection);
    EXPECT_THAT(r.error().display(), StartsWith("Cannot connect to the Docker daemon at unix://" + sock().string()));
    const auto pulled = test::run_async(pull_image_reference_with_registry_auth(client(), "a:1", {}));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, DockerError::Kind::Connection);

    // Every call has a connection of its own: a client outlives a daemon restart.
    const auto docker = client();
    const std::map<std::string, Reply> routes = {
        {"GET /v1.41/containers/json?all=true HTTP/1.1", {http_answer(200, "[]")}}};
    // An optional lets the test end the daemon and start another on the same path while the one
    // client lives on.
    std::optional<UnixHttpPeer> peer;
    peer.emplace(sock(), daemon("1.41", routes));
    EXPECT_TRUE(test::run_async(docker.list_containers(true)));
    peer.reset();
    EXPECT_EQ(test::run_async(docker.list_containers(true)).error().kind, DockerError::Kind::Connection);
    peer.emplace(sock(), daemon("1.41", routes));
    EXPECT_TRUE(test::run_async(docker.list_containers(true)));

    // A daemon that was out of reach may come back as another version: the
    // client asks for the version again, and only then.
    peer.reset();
    EXPECT_EQ(test::run_async(docker.list_containers(true)).error().kind, DockerError::Kind::Connection);
    // This daemon has a route for 1.40 only. A client that still used the remembered 1.41 would
    // get the 404 answer and fail.
    peer.emplace(sock(), daemon("1.40", {{"GET /v1.40/containers/json?all=true HTTP/1.1", {http_answer(200, "[]")}}}));
    EXPECT_TRUE(test::run_async(docker.list_containers(true)));
    EXPECT_TRUE(test::run_async(docker.list_containers(true)));
    const auto requests = peer->requests();
    // The new peer counts only its own requests: one ping, then two listings. The failed call made
    // the client drop its version, and the first success stored it again.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(request_line(requests[0]), "GET /_ping HTTP/1.1");
    EXPECT_EQ(request_line(requests[2]), "GET /v1.40/containers/json?all=true HTTP/1.1");
}

TEST_F(ClientPeerTest, MalformedAndCutAnswersFailCleanly) {
    struct Case {
        Reply reply;
        DockerError::Kind kind;
    };
    // The kind tells which layer failed. A broken transfer is Connection, such as 7 bytes where
    // 100 were promised or a chunk size "zz" that is not hexadecimal. A complete answer with the
    // wrong content is InvalidJson, an error status is ServerResponse, and an answer that stays
    // open without going on is Timeout.
    const Case cases[] = {
        {{"garbage that is not HTTP\r\n\r\n"}, DockerError::Kind::Connection},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Id\":"}, DockerError::Kind::Connection},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, DockerError::Kind::Connection},
        {{""}, DockerError::Kind::Connection},
        {{http_answer(200, "not json")}, DockerError::Kind::InvalidJson},
        {{http_answer(200, R"({"an":"object"})")}, DockerError::Kind::InvalidJson},
        {{http_answer(500, R"({"message":"server error"})")}, DockerError::Kind::ServerResponse},
        {{"HTTP/1.1 200 OK\r\n", false}, DockerError::Kind::Timeout},  // the rest never comes
    };
    for (const auto& c : cases) {
        UnixHttpPeer peer(sock(), daemon("1.41", {{"GET /v1.41/containers/json?all=true HTTP/1.1", c.reply}}));
        // The short time-out matters for the last row only, where the peer keeps the connection
        // open and nothing else would end the call.
        const auto r = test::run_async(client(std::chrono::milliseconds(300)).list_containers(true));
        ASSERT_FALSE(r) << c.reply.bytes;
        EXPECT_EQ(r.error().kind, c.kind) << c.reply.bytes << " -> " << r.error().debug();
    }
    // For an error status the text comes from the "message" field of the JSON body, so callers see
    // "conflict here" and not the raw object.
    UnixHttpPeer peer(sock(), daemon("1.41", {{"GET /v1.41/containers/json?all=true HTTP/1.1",
                                               {http_answer(409, R"({"message":"conflict here"})")}}}));
    const auto r = test::run_async(client().list_containers(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DockerError::server_response(409, "conflict here"));
    EXPECT_EQ(r.error().display(), "Docker answered with status code 409: conflict here");
}

// A daemon's chunk extension or trailer without end is refused after a few
// buffers, not held; so is a progress line without end, whose reader skips
// it and still finds the error line after it.
TEST_F(ClientPeerTest, InputWithoutEndIsNeverHeldWhole) {
    using Peer = test::FloodPeer<boost::asio::local::stream_protocol>;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::uint64_t kFlood = 256ull * 1024 * 1024;
    // The first framing never ends a chunk extension. The second sends one whole chunk and the
    // final zero chunk, then never ends a trailer line. Neither is body data, so a limit on the
    // body size alone would not stop them.
    for (const std::string& framing : {head + "5;a=", head + "5\r\nhello\r\n0\r\nX-Trailer: "}) {
        // A Unix socket cannot be bound to a path that already exists, so the file of the previous
        // round has to go first.
        std::filesystem::remove(sock());
        Peer peer(boost::asio::local::stream_protocol::endpoint(sock().string()), framing, std::string(64 * 1024, 'x'),
                  kFlood);
        const auto r = test::run_async(http_roundtrip(sock().string(), HttpRequest{"GET", "/_ping", {}, std::nullopt},
                                                      deadline_after(std::chrono::seconds(60)), 1024 * 1024));
        EXPECT_FALSE(r) << framing;
        // The peer is ready to write 256 MiB. Less than 32 MiB written shows that the client gave
        // up early, with ample room for what the socket buffers took in.
        EXPECT_LT(peer.written(), 32u * 1024 * 1024) << framing;
    }

    ProgressLines lines;
    const test::PeakResident peak;
    // A carriage return alone does not end a line, so these progress bars form one line that keeps
    // growing.
    const std::string bar = "\r" + std::string(64 * 1024, '#');
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(lines.feed(bar), std::nullopt);  // 256 MiB, no line end
    // 4096 pieces of 64 KiB were fed. The bound is an eighth of that, so a reader that kept the
    // line would exceed it by far.
    EXPECT_LT(peak.growth(), 32 * 1024 * 1024);
    // The newline closes the overlong line, and reading resumes at once: the error object right
    // behind it in the same piece is still found.
    EXPECT_EQ(lines.feed("\n{\"error\":\"disk full\"}\r\n"), "disk full");
}

TEST_F(ClientPeerTest, ADaemonThatNeverAnswersTimesOut) {
    // The peer answers nothing at all, not even the ping, so the time already runs out while the
    // version is being asked for.
    UnixHttpPeer peer(sock(), [](const std::string&) { return Reply{"", false}; });
    const auto r = test::run_async(client(std::chrono::milliseconds(200)).list_containers(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DockerError::Kind::Timeout);
}

TEST_F(ClientPeerTest, StreamsHaveNoTotalDeadline) {
    // The answer's head and a first piece come at once, the rest after three
    // times the client's time-out.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto quiet = std::chrono::milliseconds(600);
    const std::string progress = chunked({"{\"status\":\"Pulling\"}\r\n"});
    const std::string end = "0\r\n\r\n";
    // Docker's frame header has eight bytes: the stream type (1 is stdout), three zeros and a
    // big-endian length, here 3 for "ab\n". The brace list keeps the zero bytes, at which a plain
    // string literal would be cut.
    const std::string frame = std::string{1, 0, 0, 0, 0, 0, 0, 3} + "ab\n";
    const std::string frames = chunked({frame, frame});
    // The frame is 8 + 3 = 11 bytes, written as hexadecimal b, so the first chunk takes 3 + 11 + 2
    // = 16 bytes. Cutting there delivers one whole frame before the pause.
    const std::size_t first_chunk = 3 + frame.size() + 2;  // "b\r\n", the frame, "\r\n"
    // Each reply is sent in two parts with the quiet time between them. For the pull the second
    // part is only the end chunk, and for the logs it is the second frame and the end chunk.
    UnixHttpPeer peer(
        sock(),
        daemon("1.41", {{"POST /v1.41/images/create?fromImage=app%3A1 HTTP/1.1",
                         {head + progress.substr(0, progress.size() - end.size()), true, end, quiet}},
                        {"GET /v1.41/containers/prog-1/logs?follow=true&stdout=true&stderr=true&since=0&until=0&"
                         "timestamps=false&tail=all HTTP/1.1",
                         {head + frames.substr(0, first_chunk), true, frames.substr(first_chunk), quiet}}}));
    const auto docker = client(std::chrono::milliseconds(200));
    const auto pulled = test::run_async(docker.create_image("app:1", std::nullopt));
    EXPECT_TRUE(pulled) << pulled.error().debug();
    LogsOptions o;
    o.follow = o.include_stdout = o.include_stderr = true;
    // An empty item marks the end of the stream. The negative results keep a stream that did not
    // open (-1) and one that broke off (-2) apart from a count of frames.
    const auto items = test::run_async([&]() -> boost::asio::awaitable<int> {
        auto stream = co_await docker.logs("prog-1", o);
        if (!stream) co_return -1;
        int n = 0;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) co_return -2;
            if (!*item) co_return n;
            ++n;
        }
    }());
    EXPECT_EQ(items, 2);
}

TEST_F(ClientPeerTest, HandWrittenPullSendsTheNegotiatedVersionAndReadsToTheEnd) {
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunked({"{\"status\":\"Pulling\"}\r\n", "{\"status\":\"Done\"}\r\n"});
    UnixHttpPeer peer(
        sock(), daemon("1.41", {{"POST /v1.41/images/create?fromImage=host%3A5000%2Fapp%3A1 HTTP/1.1", {answer}}}));
    registry::RegistryCredentials creds;
    creds.username = "u";
    creds.password = "p";
    test::LogCapture logs;
    EXPECT_TRUE(test::run_async(pull_image_reference_with_registry_auth(client(), "host:5000/app:1", creds)));
    const auto requests = peer.requests();
    // The pull with credentials also asks for the version first: one ping, then the pull.
    ASSERT_EQ(requests.size(), 2u);
    // The request is compared byte for byte, header order included. A POST without a body still
    // states a length of 0, and the connection is closed after the answer.
    EXPECT_EQ(requests[1],
              "POST /v1.41/images/create?fromImage=host%3A5000%2Fapp%3A1 HTTP/1.1\r\n"
              "Host: docker\r\n"
              "User-Agent: quorvan-agent\r\n"
              "X-Registry-Auth: " +
                  *registry_auth_header(creds) +
                  "\r\n"
                  "Content-Length: 0\r\n"
                  "Connection: close\r\n"
                  "\r\n");
    // The list is exact, so a log line that gave away the credentials or the header would fail
    // here.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO: Attempting to pull image: host:5000/app:1",
                                                      "INFO: Successfully pulled image: host:5000/app:1"}));
}

TEST_F(ClientPeerTest, ClientPullStopsAtTheFirstErrorLine) {
    const std::string route = "POST /v1.41/images/create?fromImage=app%3A1 HTTP/1.1";
    // The chunks are cut inside the word Pulling and again inside the error object. Chunk limits
    // say nothing about lines, so the reader has to join the pieces before it parses.
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunked({"{\"status\":\"Pull", "ing\"}\r\n{\"errorDetail\":{\"message\":\"bad layer\"},",
                                        "\"error\":\"x\"}\r\n{\"status\":\"never\"}\r\n"});
    UnixHttpPeer peer(sock(), daemon("1.41", {{route, {answer}}}));
    test::LogCapture logs;
    const auto r = test::run_async(DockerManager(client()).pull_image_reference("app:1", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DockerError::Kind::Stream);
    // When a line has both fields, the message inside errorDetail wins over "error", here "bad
    // layer" over "x".
    EXPECT_EQ(r.error().message, "bad layer");
    EXPECT_THAT(logs.lines(), Contains(StartsWith("ERROR: Unexpected error while pulling image app:1: ")));
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("X-Registry-Auth")));
    // Without credentials the header is left out altogether.
    EXPECT_THAT(peer.requests().back(), ::testing::Not(HasSubstr("X-Registry-Auth")));
}

// Both pulls: the hand-written one (with credentials) and the client's. Each
// failure is logged with its cause, which names the time that ran out.
TEST_F(ClientPeerTest, APullThatStallsEndsAndOneThatKeepsGoingDoesNot) {
    using namespace std::chrono_literals;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string line = chunked({"{\"status\":\"Downloading\"}\r\n"});
    // The end chunk "0\r\n\r\n" is five bytes. Without it the answer stays unfinished and more
    // pieces can follow.
    const std::string one_chunk = line.substr(0, line.size() - 5);  // without the end chunk
    // Quiet after its first piece until the test ends.
    const Reply stalled{head + one_chunk, false};
    // Eight pieces 100 ms apart, so 800 ms in all: more than the idle time-out.
    Reply slow{head, true, "0\r\n\r\n", 100ms, std::vector<std::string>(8, one_chunk)};
    registry::RegistryCredentials creds;
    creds.username = "u";
    creds.password = "p4ss";
    // Never a byte: the request's own deadline ends it.
    const Reply unanswered{"", false};
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> error;  // none: the pull succeeds
    };
    // The two messages name different limits: 0.3 s is the client's time-out for the answer to
    // begin, 0.4 s the idle time-out between pieces once it has begun.
    const Case cases[] = {
        {"unanswered", unanswered, "The Docker daemon did not answer the image pull within 0.3 s"},
        {"stalled", stalled, "The image pull made no progress for 0.4 s"},
        {"slow but going", slow, std::nullopt},
    };
    for (const auto& c : cases) {
        UnixHttpPeer peer(sock(), daemon("1.41", {{"POST /v1.41/images/create?fromImage=app%3A1 HTTP/1.1", c.reply}}));
        auto docker = client(300ms);
        // 400 ms lies between the 100 ms gap of the slow pull and its 800 ms in all. The slow pull
        // can pass only if each piece starts the idle time anew.
        docker.set_pull_idle_timeout(400ms);
        test::LogCapture logs;
        // The credentials choose the path: with none the client's own pull runs, with some the
        // hand-written one.
        const auto by_client = test::run_async(DockerManager(docker).pull_image_reference("app:1", std::nullopt));
        const auto by_hand = test::run_async(DockerManager(docker).pull_image_reference("app:1", creds));
        EXPECT_EQ(bool(by_client), !c.error) << c.name;
        EXPECT_EQ(bool(by_hand), !c.error) << c.name;
        if (!c.error) continue;
        const auto why = DockerError::make(DockerError::Kind::Timeout, *c.error);
        EXPECT_EQ(by_client.error(), why) << c.name;
        EXPECT_EQ(by_hand.error(), why) << c.name;
        const auto lines = logs.lines();
        // One line for each of the two pulls. Both have to log the same text, cause included, for
        // the count to reach 2.
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "ERROR: Unexpected error while pulling image app:1: " + why.debug()),
            2)
            << c.name << "\n"
            << logs.text();
    }
    // The default idle time-out is ten minutes. Reading it needs no daemon, so the socket name
    // does not matter.
    EXPECT_EQ(Client::connect_with_socket("x").pull_idle_timeout(), std::chrono::minutes(10));
}

TEST_F(ClientPeerTest, PullErrorsNeverCarryTheRegistrySecrets) {
    registry::RegistryCredentials creds;
    creds.username = "robot";
    creds.password = "pa\"ss-9Zq";              // a quote: JSON text holds it escaped
    creds.serveraddress = "reg.example:5000/";  // as the legacy pull below sends it
    const std::string header = *registry_auth_header(creds);
    // After the C++ escapes the text holds pa\"ss-9Zq, the password as JSON writes it. Decoding
    // the daemon's answer brings back the plain form, so redaction has to cope with both.
    const std::string echo = "robot:pa\\\"ss-9Zq rejected, header " + header;  // as JSON text
    const std::string error_line = R"({"error":"token pa\"ss-9Zq expired"})"
                                   "\n";
    struct Case {
        const char* name;
        Reply reply;
        const char* readable;  // what the hand-written pull's error still shows
    };
    // A secret can come back in two ways: in the body of an error status, or in a progress line
    // after a 200. The two are read by different code, so each needs its own row.
    const Case cases[] = {
        {"error status", {http_answer(500, R"({"message":")" + echo + R"("})")}, "robot:<redacted> rejected"},
        {"error line",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({error_line})},
         "token <redacted> expired"},
    };
    for (const auto& c : cases) {
        UnixHttpPeer peer(
            sock(),
            daemon("1.41", {{"POST /v1.41/images/create?fromImage=reg.example%3A5000%2Fapp%3A1 HTTP/1.1", c.reply}}));
        test::LogCapture logs;
        const DockerManager manager(client());
        const auto by_hand = test::run_async(manager.pull_image_reference("reg.example:5000/app:1", creds));
        // The server and the short name join to reg.example:5000/app:1, the same reference as in
        // the line above, so one route serves both pulls.
        const auto by_client = test::run_async(manager.pull_image("app:1", "reg.example:5000/", "robot", "pa\"ss-9Zq"));
        ASSERT_FALSE(by_hand) << c.name;
        ASSERT_FALSE(by_client) << c.name;
        for (const auto& text : {by_hand.error().message, by_client.error().message, logs.text()}) {
            // Only the part after the quote is searched for. It is the same in the plain and the
            // escaped form, so it catches either one, and a password that was only partly removed.
            EXPECT_THAT(text, ::testing::Not(HasSubstr("9Zq"))) << c.name;
            // The header value is an encoding of the credentials, not a cipher, so printing it
            // would reveal the password just as well.
            EXPECT_THAT(text, ::testing::Not(HasSubstr(header))) << c.name;
        }
        EXPECT_THAT(by_client.error().message, HasSubstr("<redacted>")) << c.name;
        // What is no secret stays readable.
        EXPECT_THAT(by_hand.error().message, HasSubstr(c.readable)) << c.name;
    }
    // Credentials with nothing set must leave the text as it is: an empty secret would otherwise
    // match everywhere.
    EXPECT_EQ(scrub_secrets("no secrets here", registry::RegistryCredentials{}), "no secrets here");
}

TEST_F(ClientPeerTest, LegacyPullSendsUserPasswordAndServer) {
    const std::string route = "POST /v1.41/images/create?fromImage=reg.example%3A5000%2Fapp%3A2 HTTP/1.1";
    UnixHttpPeer peer(sock(), daemon("1.41", {{route, {http_answer(500, R"({"message":"unauthorized"})")}}}));
    test::LogCapture logs;
    const auto r = test::run_async(DockerManager(client()).pull_image("app:2", "reg.example:5000/", "user", "pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DockerError::server_response(500, "unauthorized"));
    // The legacy pull logs the short name app:2 as it was given, not the joined reference that
    // goes to the daemon, and it has its own wording for an error status.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "INFO: Attempting to pull image: app:2",
                  "ERROR: Failed to pull image: app:2. Server responded with status code 500: unauthorized"}));
    const auto request = peer.requests().back();
    const auto at = request.find("X-Registry-Auth: ");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of "X-Registry-Auth: ". The value runs from there to the end of that header
    // line.
    const auto header = request.substr(at + 17, request.find("\r\n", at) - at - 17);
    registry::RegistryCredentials want;
    want.username = "user";
    want.password = "pw";
    // The server address is sent as the caller gave it, final slash included, although the image
    // reference has only one slash at that place.
    want.serveraddress = "reg.example:5000/";
    EXPECT_EQ(header, *registry_auth_header(want));
}

TEST_F(ClientPeerTest, LogStreamsMultiplexedRawAndLabelled) {
    // Only the last length byte is filled in, so a payload must stay below 256 bytes. Type 1 is
    // stdout and type 2 stderr.
    auto frame = [](char type, const std::string& p) {
        std::string h{type, 0, 0, 0, 0, 0, 0, static_cast<char>(p.size())};
        return h + p;
    };
    const std::string mux = frame(1, "2026-12-17T04:21:26.1Z a\n") + frame(2, "2026-12-17T04:21:26.2Z b\n");
    const std::string raw = "2026-12-17T04:21:26.1Z a\r\n";
    const std::string path =
        "/v1.41/containers/prog-1/logs?follow=true&stdout=true&stderr=true&since=-60&until=0&"
        "timestamps=true&tail=all";
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool tty;
        std::vector<LogOutput> want;
    };
    // A content type in the answer decides how the stream is read, and the tty option counts only
    // when there is none. The last two rows set tty to the opposite of the header to prove it.
    // Console output keeps its "\r\n" unchanged.
    const Case cases[] = {
        {mux,
         {},
         false,
         {{LogSource::StdOut, "2026-12-17T04:21:26.1Z a\n"}, {LogSource::StdErr, "2026-12-17T04:21:26.2Z b\n"}}},
        {raw, {}, true, {{LogSource::Console, raw}}},
        {raw, {{"Content-Type", "application/vnd.docker.raw-stream"}}, false, {{LogSource::Console, raw}}},
        {mux,
         {{"Content-Type", "application/vnd.docker.multiplexed-stream"}},
         true,
         {{LogSource::StdOut, "2026-12-17T04:21:26.1Z a\n"}, {LogSource::StdErr, "2026-12-17T04:21:26.2Z b\n"}}},
    };
    for (const auto& c : cases) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
        for (const auto& [k, v] : c.headers) answer += k + ": " + v + "\r\n";
        // The cut after five bytes falls inside the first eight-byte frame header, so the reader
        // must be able to wait for the rest of a header.
        answer += "\r\n" + chunked({c.body.substr(0, 5), c.body.substr(5)});
        UnixHttpPeer peer(sock(), daemon("1.41", {{"GET " + path + " HTTP/1.1", {answer}}}));
        LogsOptions o;
        o.follow = o.include_stdout = o.include_stderr = o.timestamps = true;
        o.since = -60;
        o.tty = c.tty;
        // The checks inside the coroutine are EXPECT with an explicit co_return, because the
        // ASSERT macros use a plain return, which a coroutine does not allow.
        const auto got = test::run_async([&]() -> boost::asio::awaitable<std::vector<LogOutput>> {
            std::vector<LogOutput> items;
            auto stream = co_await client().logs("prog-1", o);
            EXPECT_TRUE(stream);
            if (!stream) co_return items;
            for (;;) {
                auto item = co_await stream->next();
                EXPECT_TRUE(item);
                if (!item || !*item) co_return items;
                items.push_back(std::move(**item));
            }
        }());
        EXPECT_EQ(got, c.want);
    }
    // A stream cut inside a frame ends with an error after the whole frames.
    UnixHttpPeer peer(
        sock(),
        daemon("1.41", {{"GET " + path + " HTTP/1.1", {"HTTP/1.1 200 OK\r\n\r\n" + mux.substr(0, mux.size() - 3)}}}));
    LogsOptions o;
    o.follow = o.include_stdout = o.include_stderr = o.timestamps = true;
    o.since = -60;
    const auto outcome = test::run_async([&]() -> boost::asio::awaitable<std::pair<int, bool>> {
        auto stream = co_await client().logs("prog-1", o);
        int items = 0;
        for (;;) {
            auto item = co_await stream->next();
            // The pair holds the whole frames read so far and whether the stream ended with the
            // expected error. A clean end would give false, so the cut cannot pass for the end of
            // the log.
            if (!item) co_return std::pair{items, item.error().message == "The Docker log stream ended inside a frame"};
            if (!*item) co_return std::pair{items, false};
            ++items;
        }
    }());
    EXPECT_EQ(outcome, (std::pair{1, true}));
}

TEST_F(ClientPeerTest, StartAndStopAskTheDaemonOnlyForTheRightStates) {
    struct Case {
        const char* state;  // nullptr: the listing gives none
        ContainerLifecycleOutcome start;
        ContainerLifecycleOutcome stop;
    };
    using O = ContainerLifecycleOutcome;
    // Start is skipped only for a running container, and stop only for one that is created, exited
    // or dead. In the other states, and when the listing gives none, the request goes out and the
    // daemon decides.
    const Case cases[] = {
        {"created", O::Started, O::AlreadyStopped}, {"running", O::AlreadyRunning, O::Stopped},
        {"paused", O::Started, O::Stopped},         {"restarting", O::Started, O::Stopped},
        {"exited", O::Started, O::AlreadyStopped},  {"removing", O::Started, O::Stopped},
        {"dead", O::Started, O::AlreadyStopped},    {"stopping", O::Started, O::Stopped},
        {nullptr, O::Started, O::Stopped},
    };
    // The settings record is shared across the process, so the log positions go to a directory of
    // this test, and the reset at the end restores the record for the tests after it.
    test::TempDir positions;
    ::velmora::parts::settings::update([&](auto& record) { record.log_positions_dir = positions.path(); });
    for (const auto& c : cases) {
        // The doubled braces are fmt's escape for single ones in the JSON text.
        const std::string listing = c.state ? fmt::format(R"([{{"Names":["/p1"],"State":"{}"}}])", c.state)
                                            : std::string(R"([{"Names":["/p1"]}])");
        UnixHttpPeer peer(sock(),
                          daemon("1.41", {{"GET /v1.41/containers/json?all=true HTTP/1.1", {http_answer(200, listing)}},
                                          {"POST /v1.41/containers/p1/start HTTP/1.1", {http_answer(204, "")}},
                                          {"POST /v1.41/containers/p1/stop HTTP/1.1", {http_answer(204, "")}}}));
        auto refresh = cc_global::make_refresh_program_logs();
        // The callback holds refresh by reference, so the new flag assigned before the stop is the
        // one that the stop sets.
        const DockerManager manager(client(), [&refresh] { return cc_global::request_log_refresh(refresh); });
        EXPECT_EQ(*test::run_async(manager.start_container("p1")), c.start) << (c.state ? c.state : "none");
        const bool started = c.start == O::Started;
        // A log refresh is asked for only when a start was really sent. For a container that
        // already runs the flag stays untouched.
        EXPECT_EQ(test::run_async(refresh->load()), started ? cc_global::kRefreshWanted : cc_global::kNoRefreshPending);
        refresh = cc_global::make_refresh_program_logs();
        EXPECT_EQ(*test::run_async(manager.stop_container("p1")), c.stop) << (c.state ? c.state : "none");
        const bool stopped = c.stop == O::Stopped;
        EXPECT_EQ(test::run_async(refresh->load()), stopped ? cc_global::kRefreshWanted : cc_global::kNoRefreshPending);
        std::size_t sent = 0;
        for (const auto& r : peer.requests()) sent += r.starts_with("POST ");
        // The listings are GETs, so the POSTs count just the start and stop requests: 2 for
        // paused, 1 for running (stop only) and 1 for exited (start only).
        EXPECT_EQ(sent, std::size_t{started} + std::size_t{stopped});
    }
    ::velmora::parts::settings::reset();
}

TEST_F(ClientPeerTest, AContainerThatVanishesBeforeItsStartFailsCleanly) {
    test::TempDir positions;
    ::velmora::parts::settings::update([&](auto& record) { record.log_positions_dir = positions.path(); });
    // The listing still shows the container, but the start answers 404, as when it is removed
    // between the two requests.
    UnixHttpPeer peer(sock(),
                      daemon("1.41", {{"GET /v1.41/containers/json?all=true HTTP/1.1",
                                       {http_answer(200, R"([{"Id":"c1","Names":["/prog-9"],"State":"exited"}])")}},
                                      {"POST /v1.41/containers/prog-9/start HTTP/1.1",
                                       {http_answer(404, R"({"message":"No such container: prog-9"})")}}}));
    auto refresh = cc_global::make_refresh_program_logs();
    test::LogCapture logs;
    const DockerManager manager(client(), [&refresh] { return cc_global::request_log_refresh(refresh); });
    const auto r = test::run_async(manager.start_container("prog-9"));
    ASSERT_FALSE(r);
    // The daemon's 404 reaches the caller as a server error with its own message, and is not
    // turned into an outcome such as AlreadyStopped.
    EXPECT_EQ(r.error(), DockerError::server_response(404, "No such container: prog-9"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO: Container with name prog-9 exists, starting.",
                                                      "ERROR: Failed to start container prog-9: Docker answered with "
                                                      "status code 404: No such container: prog-9"}));
    EXPECT_EQ(test::run_async(refresh->load()), cc_global::kRefreshWanted);  // asked for before the start
    // A failed start leaves no log position file behind for a container that is gone.
    EXPECT_FALSE(std::filesystem::exists(positions / "prog-9.json"));
    ::velmora::parts::settings::reset();
}

}  // namespace
}  // namespace velmora::parts::deploy::docker
