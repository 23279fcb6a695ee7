#include "parts/deploy/docker/pull.hpp"
#include "parts/deploy/docker/pull_response.hpp"
#include "parts/deploy/docker/registry_auth.hpp"

#include "common/base64.hpp"
#include "support/log_capture.hpp"
#include "support/unix_http_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::deploy::docker {
namespace {

constexpr const char* kInvalidChunked = "Docker returned an invalid chunked response";
constexpr const char* kInvalidSize = "Docker returned an invalid chunk size";
constexpr const char* kTooLong = "Docker chunk exceeds response length";

TEST(DecodeChunkedResponse, TableOfBodies) {
    struct Case {
        std::string body;
        std::string decoded;  // empty with an error
        const char* error;
    };
    const Case cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", nullptr},
        {"1a;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", std::string(26, 'x'), nullptr},
        {"A\r\n0123456789\r\n0\r\n", "0123456789", nullptr},
        {"+3\r\nabc\r\n0\r\n", "abc", nullptr},
        {" 3 \r\nabc\r\n0\r\n", "abc", nullptr},
        {"3\r\nabc0\r\n", "abc", nullptr},            // a chunk without its CR LF
        {"0\r\ntrailing junk", "", nullptr},          // anything after the last chunk is ignored
        {"", "", kInvalidChunked},
        {"3", "", kInvalidChunked},
        {"3\r\nabc\r\n", "", kInvalidChunked},         // the last chunk never came
        {"3\nabc\n0\n", "", kInvalidChunked},
        {"xyz\r\nabc\r\n0\r\n", "", kInvalidSize},      // letters beyond "f"
        {"\r\nabc\r\n0\r\n", "", kInvalidSize},
        {";ext\r\n0\r\n", "", kInvalidSize},
        {"-1\r\na\r\n0\r\n", "", kInvalidSize},
        {"10000000000000000\r\n", "", kInvalidSize},    // does not fit 64 bits
        {"4\r\nabc", "", kTooLong},
        // A size that would wrap around when added to the position.
        {"ffffffffffffffff\r\nabc\r\n0\r\n", "", kTooLong},
        {"fffffffffffffffe\r\nabc\r\n0\r\n", "", kTooLong},
    };
    for (const auto& c : cases) {
        const auto got = decode_chunked_response(c.body);
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(*got, c.decoded) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().kind, DockerError::Kind::InvalidData);
            EXPECT_EQ(got.error().message, c.error) << c.body;
            EXPECT_EQ(got.error().display(), c.error);
        }
    }
}

TEST(HandlePullResponse, TableOfAnswers) {
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string progress = "{\"status\":\"Pulling from team/app\",\"id\":\"1\"}\r\n{\"status\":\"Digest: x\"}\r\n";
    struct Case {
        std::string response;
        DockerError::Kind kind;  // ignored on success
        std::uint16_t status;
        std::string message;  // empty: success
        std::vector<std::string> logs;
    };
    const std::string ref = "127.0.0.1:5000/team/app:1";
    const Case cases[] = {
        {ok_head, DockerError::Kind::InvalidData, 0, kInvalidChunked, {}},
        {ok_head + test::chunked({progress}), DockerError::Kind::Stream, 0, "", {"INFO: Successfully pulled image: " + ref}},
        {"HTTP/1.1 200 OK\r\n\r\n" + progress + "not json\r\n   \r\n[1,2]\r\n", DockerError::Kind::Stream, 0, "",
         {"INFO: Successfully pulled image: " + ref}},
        {ok_head + test::chunked({progress, "{\"errorDetail\":{\"message\":\"detail\"},\"error\":\"plain\"}\r\n",
                                "{\"error\":\"later\"}\r\n"}),
         DockerError::Kind::Stream, 0, "detail", {"ERROR: Failed to pull image: " + ref + ". detail"}},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + test::chunked({"{\"error\":\"plain\"}"}),
         DockerError::Kind::Stream, 0, "plain", {"ERROR: Failed to pull image: " + ref + ". plain"}},
        {"HTTP/1.1 200 OK\r\n\r\n{\"errorDetail\":{\"message\":7},\"error\":\"fallback\"}", DockerError::Kind::Stream, 0,
         "fallback", {"ERROR: Failed to pull image: " + ref + ". fallback"}},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 44\r\n\r\n{\"message\":\"pull access denied for team/app\"}",
         DockerError::Kind::ServerResponse, 404, "{\"message\":\"pull access denied for team/app\"}",
         {"ERROR: Failed to pull image: " + ref +
          ". Server responded with status code 404: {\"message\":\"pull access denied for team/app\"}"}},
        {"HTTP/1.1 +500 Oops\r\nTransfer-Encoding: gzip\r\n\r\n5;hello\xff", DockerError::Kind::ServerResponse, 500,
         "5;hello\xEF\xBF\xBD",
         {"ERROR: Failed to pull image: " + ref + ". Server responded with status code 500: 5;hello\xEF\xBF\xBD"}},
        // A later header replaces an earlier one.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTRANSFER-ENCODING : identity\r\n\r\n{\"error\":\"raw\"}",
         DockerError::Kind::Stream, 0, "raw", {"ERROR: Failed to pull image: " + ref + ". raw"}},
        {"HTTP/1.1 200 OK\r\n", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP response", {}},
        {"", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP response", {}},
        {"\r\n\r", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP response", {}},
        {"\r\n\r\n", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP status", {}},
        {"HTTP/1.1\r\n\r\n", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP status", {}},
        {"HTTP/1.1 OK 200\r\n\r\n", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP status", {}},
        {"HTTP/1.1 65536 Big\r\n\r\n", DockerError::Kind::InvalidData, 0, "Docker returned an invalid HTTP status", {}},
        {ok_head + "zz\r\n", DockerError::Kind::InvalidData, 0, kInvalidSize, {}},
        {ok_head + "ff\r\nshort\r\n", DockerError::Kind::InvalidData, 0, kTooLong, {}},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        const auto got = handle_pull_response(ref, c.response);
        const bool success = c.message.empty();
        ASSERT_EQ(got.has_value(), success) << c.response;
        if (!success) {
            EXPECT_EQ(got.error().kind, c.kind) << c.response;
            EXPECT_EQ(got.error().status, c.status) << c.response;
            EXPECT_EQ(got.error().message, c.message) << c.response;
        }
        EXPECT_EQ(logs.lines(), c.logs) << c.response;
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
    EXPECT_EQ(*common::base64::decode_to_string(*header, common::base64::kUrlSafe),
              R"({"password":"pass","serveraddress":"127.0.0.1:5000","username":"user"})");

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
    odd.password = "ab?" "?>";
    EXPECT_EQ(*registry_auth_header(odd), "eyJwYXNzd29yZCI6ImFiPz8-In0=");

    // A value that is not UTF-8 fails without quoting the secret.
    registry::RegistryCredentials bad;
    bad.password = "se\xffret";
    const auto refused = registry_auth_header(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DockerError::Kind::Serialization);
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("ret")));
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("\xff")));
}

TEST(PullRequest, ExactBytesWithAFormEncodedReference) {
    EXPECT_EQ(form_urlencode("registry.example.com:5000/team/app:1.2"), "registry.example.com%3A5000%2Fteam%2Fapp%3A1.2");
    EXPECT_EQ(form_urlencode("a b*~-_.\xC3\xA9"), "a+b*%7E-_.%C3%A9");
    EXPECT_EQ(pull_request_text("1.41", "host:5000/app:1", "QUJD"),
              "POST /v1.41/images/create?fromImage=host%3A5000%2Fapp%3A1 HTTP/1.1\r\n"
              "Host: docker\r\n"
              "User-Agent: quorvan-agent\r\n"
              "X-Registry-Auth: QUJD\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n"
              "\r\n");
}

}  // namespace
}  // namespace velmora::parts::deploy::docker
