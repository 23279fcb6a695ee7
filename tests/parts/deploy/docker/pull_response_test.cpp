// The authenticated image pull's reading of the daemon's answer, the
// registry-auth header and the form-encoded reference.
#include "parts/deploy/docker/pull.hpp"
#include "parts/deploy/docker/registry_auth.hpp"

#include "common/base64.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_http_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::deploy::docker {
namespace {

constexpr const char* kInvalidResponse = "Docker returned an invalid HTTP response";
constexpr const char* kInvalidStatus = "Docker returned an invalid HTTP status";
constexpr const char* kInvalidChunked = "Docker returned an invalid chunked response";
constexpr const char* kInvalidSize = "Docker returned an invalid chunk size";
// Differs from kInvalidChunked in what is missing: a size that promises more bytes than remain
// gives this text, while a complete chunk with nothing after it gives the other.
constexpr const char* kTooLong = "Docker chunk exceeds response length";

// The authenticated pull against a daemon that answers the pull with the
// bytes of each case and closes the connection.
class PullAnswerTest : public ::testing::Test {
protected:
    struct Outcome {
        DockerResult<void> result;
        std::vector<std::string> logs;
    };
    // Each call starts a new peer on the same socket path. The peer is a local, so it is gone
    // before the next case needs the path, and its handler may hold answer by reference.
    Outcome pull(const std::string& answer) {
        const auto sock = tmp_.path() / "d.sock";
        test::UnixHttpPeer peer(sock, [&](const std::string& request) -> test::UnixHttpPeer::Reply {
            // The ping gets a valid reply whatever the case, so the bytes under test are kept for
            // the requests other than the ping.
            if (request.starts_with("GET /_ping ")) return {test::http_answer(200, "OK", {{"Api-Version", "1.41"}})};
            return {answer};
        });
        test::LogCapture logs;
        auto result = test::run_async(pull_image_reference_with_registry_auth(
            Client::connect_with_socket(sock.string(), std::chrono::seconds(10)), kRef,
            registry::RegistryCredentials{}));
        return {std::move(result), logs.lines()};
    }
    static constexpr const char* kRef = "127.0.0.1:5000/team/app:1";
    test::TempDir tmp_;
};

// Chunked bodies: each decodes to one progress line, whose error message
// shows what was read, or fails with one of the pull's own texts.
TEST_F(PullAnswerTest, ChunkedBodies) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 26 is 1a in hex, the size that two cases below give for this line, once as 1a and once as
    // 1A. A longer or shorter text needs a new size in both.
    const std::string line26 = R"({"error":"abcdefghijklmn"})";  // 26 bytes
    struct Case {
        std::string body;
        std::string message;  // of the error line, or the pull's own text
        DockerError::Kind kind;
    };
    // Sizes are hex: 5 covers {"err and 12, which is 18, covers or":"hello world"}, so the JSON is
    // whole only once both chunks are joined. 10000000000000000 has 17 digits and equals 2^64, one
    // more than 64 bits hold, so the size itself is refused. ffffffffffffffff still fits and must
    // fail for its length instead; a check that added it to a read position would wrap round.
    const Case cases[] = {
        {"5\r\n{\"err\r\n12\r\nor\":\"hello world\"}\r\n0\r\n\r\n", "hello world", DockerError::Kind::Stream},
        {"1a;name=value\r\n" + line26 + "\r\n0\r\n\r\n", "abcdefghijklmn", DockerError::Kind::Stream},
        {"1A\r\n" + line26 + "\r\n0\r\n\r\n", "abcdefghijklmn", DockerError::Kind::Stream},
        {"0\r\n\r\n", "", DockerError::Kind::Stream},           // an empty body: the pull succeeds
        {"", kInvalidChunked, DockerError::Kind::InvalidData},  // no chunk at all
        {"3", kInvalidChunked, DockerError::Kind::InvalidData},
        {"3\r\nabc\r\n", kInvalidChunked, DockerError::Kind::InvalidData},          // the last chunk never came
        {"xyz\r\nabc\r\n0\r\n\r\n", kInvalidSize, DockerError::Kind::InvalidData},  // letters beyond "f"
        {"\r\nabc\r\n0\r\n\r\n", kInvalidSize, DockerError::Kind::InvalidData},
        {";ext\r\n0\r\n\r\n", kInvalidSize, DockerError::Kind::InvalidData},
        {"-1\r\na\r\n0\r\n\r\n", kInvalidSize, DockerError::Kind::InvalidData},
        {"10000000000000000\r\n", kInvalidSize, DockerError::Kind::InvalidData},  // does not fit 64 bits
        {"4\r\nabc", kTooLong, DockerError::Kind::InvalidData},
        {"ff\r\nshort\r\n", kTooLong, DockerError::Kind::InvalidData},
        {"ffffffffffffffff\r\nabc\r\n0\r\n\r\n", kTooLong, DockerError::Kind::InvalidData},
    };
    for (const auto& c : cases) {
        const auto got = pull(head + c.body);
        // The kind is not looked at here. gtest evaluates the streamed error() only when the check
        // fails, so it is not called on a success.
        if (c.message.empty()) {
            EXPECT_TRUE(got.result) << c.body << " -> " << got.result.error().debug();
            continue;
        }
        ASSERT_FALSE(got.result) << c.body;
        EXPECT_EQ(got.result.error(), DockerError::make(c.kind, c.message)) << c.body;
    }
}

TEST_F(PullAnswerTest, TableOfAnswers) {
    const std::string ok_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string progress =
        "{\"status\":\"Pulling from team/app\",\"id\":\"1\"}\r\n{\"status\":\"Digest: x\"}\r\n";
    struct Case {
        std::string response;
        DockerError::Kind kind;  // ignored on success
        // Zero unless the daemon sent an error status with a body that could be read: the 500
        // whose chunk size is zz expects 0 and the chunk error.
        std::uint16_t status;
        std::string message;            // empty: success
        // Empty in the InvalidData rows: an answer that cannot be read adds no log line, while an
        // error in the stream or a bad status does.
        std::vector<std::string> logs;  // after "Attempting to pull image: …"
    };
    const std::string ref = kRef;
    // The first error in the stream is the one reported, so "later" is not seen, and
    // errorDetail.message goes before error unless it is no string, as with 7. Lines that are not
    // JSON objects are passed over. The gzip body is not decoded, and its byte ff becomes the
    // replacement character EF BF BD. Content-Length 45 matches its body, while 100 announces more
    // than the 10 bytes sent. 65536 is one above what a 16-bit status holds.
    const Case cases[] = {
        {ok_head, DockerError::Kind::InvalidData, 0, kInvalidChunked, {}},
        {ok_head + test::chunked({progress}),
         DockerError::Kind::Stream,
         0,
         "",
         {"INFO: Successfully pulled image: " + ref}},
        {"HTTP/1.1 200 OK\r\n\r\n" + progress + "not json\r\n   \r\n[1,2]\r\n",
         DockerError::Kind::Stream,
         0,
         "",
         {"INFO: Successfully pulled image: " + ref}},
        {ok_head + test::chunked({progress, "{\"errorDetail\":{\"message\":\"detail\"},\"error\":\"plain\"}\r\n",
                                  "{\"error\":\"later\"}\r\n"}),
         DockerError::Kind::Stream,
         0,
         "detail",
         {"ERROR: Failed to pull image: " + ref + ". detail"}},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + test::chunked({"{\"error\":\"plain\"}"}),
         DockerError::Kind::Stream,
         0,
         "plain",
         {"ERROR: Failed to pull image: " + ref + ". plain"}},
        {"HTTP/1.1 200 OK\r\n\r\n{\"errorDetail\":{\"message\":7},\"error\":\"fallback\"}",
         DockerError::Kind::Stream,
         0,
         "fallback",
         {"ERROR: Failed to pull image: " + ref + ". fallback"}},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 45\r\n\r\n{\"message\":\"pull access denied for team/app\"}",
         DockerError::Kind::ServerResponse,
         404,
         "{\"message\":\"pull access denied for team/app\"}",
         {"ERROR: Failed to pull image: " + ref +
          ". Server responded with status code 404: {\"message\":\"pull access denied for team/app\"}"}},
        {"HTTP/1.1 500 Oops\r\nTransfer-Encoding: gzip\r\n\r\n5;hello\xff",
         DockerError::Kind::ServerResponse,
         500,
         "5;hello\xEF\xBF\xBD",
         {"ERROR: Failed to pull image: " + ref + ". Server responded with status code 500: 5;hello\xEF\xBF\xBD"}},
        {"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         DockerError::Kind::InvalidData,
         0,
         kInvalidSize,
         {}},
        {"HTTP/1.1 200 OK\r\n", DockerError::Kind::InvalidData, 0, kInvalidResponse, {}},
        {"", DockerError::Kind::InvalidData, 0, kInvalidResponse, {}},
        {"\r\n\r", DockerError::Kind::InvalidData, 0, kInvalidResponse, {}},
        {"\r\n\r\n", DockerError::Kind::InvalidData, 0, kInvalidResponse, {}},  // too short for a status line
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING : identity\r\n\r\n",
         DockerError::Kind::InvalidData,
         0,
         kInvalidResponse,
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":",
         DockerError::Kind::InvalidData,
         0,
         kInvalidResponse,
         {}},
        {"HTTP/1.1\r\n\r\n", DockerError::Kind::InvalidData, 0, kInvalidStatus, {}},
        {"HTTP/1.1 OK 200\r\n\r\n", DockerError::Kind::InvalidData, 0, kInvalidStatus, {}},
        {"HTTP/1.1 65536 Big\r\n\r\n", DockerError::Kind::InvalidData, 0, kInvalidStatus, {}},
        {"HTTP/1.1 +500 Oops\r\n\r\n", DockerError::Kind::InvalidData, 0, kInvalidStatus, {}},
        {ok_head + "zz\r\n", DockerError::Kind::InvalidData, 0, kInvalidSize, {}},
        {ok_head + "ff\r\nshort\r\n", DockerError::Kind::InvalidData, 0, kTooLong, {}},
    };
    for (const auto& c : cases) {
        const auto got = pull(c.response);
        const bool success = c.message.empty();
        ASSERT_EQ(got.result.has_value(), success) << c.response;
        if (!success) {
            EXPECT_EQ(got.result.error().kind, c.kind) << c.response;
            EXPECT_EQ(got.result.error().status, c.status) << c.response;
            EXPECT_EQ(got.result.error().message, c.message) << c.response;
        }
        // The attempt is logged even when the answer turns out unreadable. The whole list is
        // compared, so an extra line fails the row too.
        std::vector<std::string> logs{"INFO: Attempting to pull image: " + ref};
        logs.insert(logs.end(), c.logs.begin(), c.logs.end());
        EXPECT_EQ(got.logs, logs) << c.response;
    }
}

TEST(RegistryAuthHeader, SortedCompactJsonInUrlSafeBase64) {
    registry::RegistryCredentials c;
    c.username = "user";
    c.password = "pass";
    c.serveraddress = "127.0.0.1:5000";
    c.auth = "dXNlcjpwYXNz";  // left out: user name and password are both there
    const auto header = registry_auth_header(c);
    ASSERT_TRUE(header);
    // Comparing the decoded text rather than parsed JSON pins the key order and the lack of
    // spaces, and shows that unset fields are left out, not written as null.
    EXPECT_EQ(*common::base64::decode_to_string(*header, common::base64::kUrlSafe),
              R"({"password":"pass","serveraddress":"127.0.0.1:5000","username":"user"})");

    // A user name without a password is not a full login, so auth is kept beside it here.
    registry::RegistryCredentials token;
    token.auth = "dXNlcjpwYXNz";
    token.username = "user";
    token.identitytoken = "id";
    token.registrytoken = "rt";
    token.email = "a@b";
    EXPECT_EQ(*common::base64::decode_to_string(*registry_auth_header(token), common::base64::kUrlSafe),
              R"({"auth":"dXNlcjpwYXNz","email":"a@b","identitytoken":"id","registrytoken":"rt","username":"user"})");
    EXPECT_EQ(*common::base64::decode_to_string(*registry_auth_header({}), common::base64::kUrlSafe), "{}");

    // The URL-safe alphabet ("-" where the standard one has "+"), with padding.
    registry::RegistryCredentials odd;
    odd.password =
        "ab?"
        "?>";
    EXPECT_EQ(*registry_auth_header(odd), "eyJwYXNzd29yZCI6ImFiPz8-In0=");

    // A value that is not UTF-8 fails without quoting the secret.
    registry::RegistryCredentials bad;
    bad.password = "se\xffret";
    const auto refused = registry_auth_header(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DockerError::Kind::Serialization);
    // Looks for the part after the bad byte. It also rules out ordinary words that contain these
    // letters, such as "return", in the message.
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("ret")));
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("\xff")));
}

TEST(PullRequest, AFormEncodedReference) {
    EXPECT_EQ(form_urlencode("registry.example.com:5000/team/app:1.2"),
              "registry.example.com%3A5000%2Fteam%2Fapp%3A1.2");
    // These are the rules for forms, not for plain percent-encoding: a space becomes +, * stays
    // and ~ is escaped. The two UTF-8 bytes of the last letter are escaped one by one.
    EXPECT_EQ(form_urlencode("a b*~-_.\xC3\xA9"), "a+b*%7E-_.%C3%A9");
}

}  // namespace
}  // namespace velmora::parts::deploy::docker
