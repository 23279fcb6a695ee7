/*
 * Checks how the credentials of an external image source become a registry login, or an error text
 * that names what is wrong. The fixture's run passes a source to external_image_credentials with a
 * config that sends ECR calls to a local fake cloud. ECR tests that expect a reply set it with
 * answer before run, and some then read the requests that the fake recorded. Token decoding,
 * endpoint building and the small string helpers are also called directly, and the signed request
 * is compared with the result of a separate Perl signer.
 */
#include "parts/deploy/registry/registry.hpp"

#include "common/base64.hpp"
#include "parts/config.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "parts/deploy/sigv4_reference.hpp"
#include "support/base64.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::parts::deploy::registry {

// For failure messages; test values only.
std::ostream& operator<<(std::ostream& os, const RegistryCredentials& r) {
    // gtest finds this operator through the namespace of its argument, which is why it stands
    // outside the unnamed namespace. An unset field prints as "-". The email and the identity and
    // registry tokens are not printed, so a mismatch in one of those would show two equal texts.
    return os << "{" << r.username.value_or("-") << ", " << r.password.value_or("-") << ", " << r.auth.value_or("-")
              << ", " << r.serveraddress.value_or("-") << "}";
}

namespace {

using namespace std::chrono_literals;
using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;
using test::Reply;

constexpr const char* kAccount = "123456789012";
constexpr const char* kKeyId = "AKIAEXAMPLEKEYID";
// Tests search headers and error messages for this exact text, so it must not be a word that could
// turn up there by chance.
constexpr const char* kSecret = "s3cret/ACCESS+key";

using test::b64;

// The host given here is the serveraddress that the expected logins repeat, except for Docker Hub,
// whose address comes from the config.
ExternalContainerImageSource source(std::string provider, std::optional<ExternalContainerImageCredentials> creds) {
    ExternalContainerImageSource s;
    s.provider = std::move(provider);
    s.registry_host = "registry.example:5000";
    s.repository_path = "team/app";
    s.image_tag = "v1";
    s.image_reference = "registry.example:5000/team/app:v1";
    s.credentials = std::move(creds);
    return s;
}

// A complete set that passes every check; tests for a bad field start from it and change just that
// one, so no other error can come first.
ExternalContainerImageCredentials ecr_creds() {
    ExternalContainerImageCredentials c;
    c.aws_account_id = kAccount;
    c.region = "eu-west-1";
    c.aws_access_key_id = kKeyId;
    c.aws_secret_access_key = kSecret;
    return c;
}

// Takes optionals so that a row can tell an unset field from an empty one: the Azure login expects
// auth to be unset, not "".
RegistryCredentials login(std::optional<std::string> user, std::optional<std::string> password,
                          std::optional<std::string> auth, std::optional<std::string> server) {
    RegistryCredentials r;
    r.username = std::move(user);
    r.password = std::move(password);
    r.auth = std::move(auth);
    r.serveraddress = std::move(server);
    return r;
}

class RegistryTest : public testing::Test {
protected:
    CredentialsResult run(ExternalContainerImageSource s) {
        return test::run_async(external_image_credentials(std::move(s), config_));
    }
    // Answers GetAuthorizationToken with `reply`.
    void answer(Reply reply) { cloud_.route("POST", "/", std::move(reply)); }

    // Must stay above config_ together with dir_: members are built in the order of their
    // declaration, and the initializer of config_ uses both.
    test::FakeCloud cloud_;
    test::TempDir dir_;
    const config::ConfigSource config_ = test::use_config(
        dir_, {{"docker_hub_server_address", "https://hub.test/v1/"}, {"ecr_endpoint_url", cloud_.base_url()}});
};

TEST_F(RegistryTest, Providers) {
    ExternalContainerImageCredentials user_token;
    user_token.username = "u";
    user_token.access_token = "t0ken";
    ExternalContainerImageCredentials token_only;
    token_only.access_token = "t0ken";
    ExternalContainerImageCredentials empty_user = user_token;
    empty_user.username = "";
    // Only a missing or empty user name is refused. A single space counts as a value and is passed
    // on untrimmed, also inside the encoded auth.
    ExternalContainerImageCredentials space_user = user_token;
    space_user.username = " ";
    ExternalContainerImageCredentials azure;
    azure.client_id = "app-id";
    azure.client_secret = "app-secret";
    ExternalContainerImageCredentials azure_no_secret;
    azure_no_secret.client_id = "app-id";
    ExternalContainerImageCredentials ecr_no_secret = ecr_creds();
    ecr_no_secret.aws_secret_access_key.reset();
    // Present but empty, so the expected error is the one for a required field and not the one for
    // an invalid region.
    ExternalContainerImageCredentials ecr_empty_region = ecr_creds();
    ecr_empty_region.region = "";

    struct Row {
        ExternalContainerImageSource source;
        // Empty together with an empty error means success without a login, as for docker-hub and
        // custom sources that carry no credentials.
        std::optional<RegistryCredentials> ok;  // with `error` empty
        std::string error;
    };
    // Provider names are matched exactly, so "Docker-Hub" is unsupported. Credentials are read by
    // the fields of the provider: a client id and secret given to docker-hub still lack a
    // username. With several fields missing the first one checked is named, which for ECR is
    // awsAccountId, so a new order of the checks changes the expected text.
    const Row rows[] = {
        {source("docker-hub", std::nullopt), std::nullopt, ""},
        {source("custom", std::nullopt), std::nullopt, ""},
        {source("custom", user_token), login("u", "t0ken", b64("u:t0ken"), "registry.example:5000"), ""},
        {source("docker-hub", user_token), login("u", "t0ken", b64("u:t0ken"), "https://hub.test/v1/"), ""},
        {source("custom", space_user), login(" ", "t0ken", b64(" :t0ken"), "registry.example:5000"), ""},
        {source("custom", token_only), std::nullopt, "imageSource.credentials.username is required."},
        {source("custom", empty_user), std::nullopt, "imageSource.credentials.username is required."},
        {source("custom", ExternalContainerImageCredentials{}), std::nullopt,
         "imageSource.credentials.username is required."},
        {source("docker-hub", azure), std::nullopt, "imageSource.credentials.username is required."},
        {source("Docker-Hub", user_token), std::nullopt, "Unsupported external container image provider 'Docker-Hub'."},
        {source("", user_token), std::nullopt, "Unsupported external container image provider ''."},
        {source("azure-container-registry", azure),
         login("app-id", "app-secret", std::nullopt, "registry.example:5000"), ""},
        {source("azure-container-registry", std::nullopt), std::nullopt,
         "imageSource.credentials is required for Azure Container Registry."},
        {source("azure-container-registry", azure_no_secret), std::nullopt,
         "imageSource.credentials.clientSecret is required."},
        {source("amazon-ecr", std::nullopt), std::nullopt, "imageSource.credentials is required for Amazon ECR."},
        {source("amazon-ecr", ExternalContainerImageCredentials{}), std::nullopt,
         "imageSource.credentials.awsAccountId is required."},
        {source("amazon-ecr", ecr_no_secret), std::nullopt, "imageSource.credentials.awsSecretAccessKey is required."},
        {source("amazon-ecr", ecr_empty_region), std::nullopt, "imageSource.credentials.region is required."},
    };
    for (const auto& row : rows) {
        const std::string name = row.source.provider;
        auto r = run(row.source);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << name << ": " << r.error().message;
            // The value inside the result is itself an optional, so for a source without
            // credentials this compares two empty optionals.
            EXPECT_EQ(*r, row.ok) << name;
        } else {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().message, row.error) << name;
        }
    }
    // The ECR rows fail on their fields before a request is sent.
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST(RegistryHelpersTest, RequireStringAndAuthValue) {
    EXPECT_EQ(*require_string(std::string(" "), "x.y"), " ");
    EXPECT_EQ(require_string(std::string(), "x.y").error().message, "x.y is required.");
    EXPECT_EQ(require_string(std::nullopt, "x.y").error().message, "x.y is required.");
    // The standard alphabet, unlike the registry-auth header: the final bytes "rd?" are 72 64 3F
    // and encode as cmQ/, where the URL-safe alphabet would end in "_". The colon in the password
    // is not escaped.
    EXPECT_EQ(docker_auth_value("user", "p:ss/w+rd?"), "dXNlcjpwOnNzL3crcmQ/");
    // The helper itself accepts empty parts and encodes the lone colon; refusing an empty user
    // name is left to require_string.
    EXPECT_EQ(docker_auth_value("", ""), "Og==");
}

TEST(EcrTest, DecodeAuthorizationToken) {
    // The split is at the first colon, so "AWS:a:b:" gives the password "a:b:". The token ending
    // in c3N= would decode to the same bytes as c3M=, but N is 13 and leaves a spare bit set, so a
    // strict decoder refuses it. The row with ff fe does contain a colon, which shows that the
    // UTF-8 check is what rejects it.
    const std::pair<std::string, std::variant<std::pair<std::string, std::string>, std::string>> cases[] = {
        {b64("AWS:pass"), std::pair<std::string, std::string>{"AWS", "pass"}},
        {b64("AWS:a:b:"), std::pair<std::string, std::string>{"AWS", "a:b:"}},
        {b64("ünï:cödé"), std::pair<std::string, std::string>{"ünï", "cödé"}},
        {"QVdTOnBhc3M", "Amazon ECR returned an invalid authorization token."},  // padding missing
        {"QVdT\nOnBhc3M=", "Amazon ECR returned an invalid authorization token."},
        {"QVdTOnBhc3N=", "Amazon ECR returned an invalid authorization token."},  // not canonical
        {"QVdT-nBhc3M=", "Amazon ECR returned an invalid authorization token."},  // URL-safe alphabet
        {"", "Amazon ECR authorization token was not in username:password format."},
        {b64("\xff\xfe:x"), "Amazon ECR authorization token was not valid UTF-8."},
        {b64("nocolon"), "Amazon ECR authorization token was not in username:password format."},
        {b64("user:"), "Amazon ECR authorization token included an empty username or password."},
        {b64(":pass"), "Amazon ECR authorization token included an empty username or password."},
    };
    for (const auto& [token, want] : cases) {
        auto r = ecr::decode_authorization_token(token);
        if (const auto* pair = std::get_if<0>(&want)) {
            ASSERT_TRUE(r) << token;
            EXPECT_EQ(*r, *pair);
        } else {
            ASSERT_FALSE(r) << token;
            EXPECT_EQ(r.error().message, std::get<1>(want)) << token;
        }
    }
}

TEST(EcrTest, EndpointAndRegion) {
    EXPECT_EQ(ecr::endpoint_for_region("us-east-1"), "https://api.ecr.us-east-1.amazonaws.com");
    EXPECT_EQ(ecr::endpoint_for_region("cn-north-1"), "https://api.ecr.cn-north-1.amazonaws.com.cn");
    for (const char* ok : {"us-east-1", "eu-central-2", "us-gov-west-1"}) EXPECT_TRUE(ecr::is_valid_region(ok)) << ok;
    for (const char* bad : {"", "US-EAST-1", "us-east-1.evil.example", "evil.example/x", "a b", "a:1", "x@y", "a_b"})
        EXPECT_FALSE(ecr::is_valid_region(bad)) << bad;
}

TEST_F(RegistryTest, EcrRegionCannotChooseTheHost) {
    auto creds = ecr_creds();
    // The config names a fixed endpoint here, so the region would not form the host, yet it is
    // still refused before a request goes out.
    creds.region = "us-east-1.evil.example";
    auto r = run(source("amazon-ecr", creds));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "imageSource.credentials.region is not a valid AWS region (only a-z, 0-9 and \"-\").");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(RegistryTest, EcrSignedRequestAndCredentials) {
    // The second entry holds a different login, so a result built from any entry but the first
    // would be noticed. The proxyEndpoint differs from the registry host for the same reason: the
    // login must carry the host of the source.
    const nlohmann::json data = {
        {"authorizationData",
         {{{"authorizationToken", b64("AWS:pa:ss")}, {"expiresAt", 1.7e9}, {"proxyEndpoint", "https://x"}},
          {{"authorizationToken", b64("OTHER:other")}}}}};
    answer(Reply::json(200, data.dump()));
    auto r = run(source("amazon-ecr", ecr_creds()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, login("AWS", "pa:ss", b64("AWS:pa:ss"), "registry.example:5000"));

    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto& req = sent[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/");
    EXPECT_EQ(req.body, R"({"registryIds":["123456789012"]})");
    const std::string host = "127.0.0.1:" + std::to_string(cloud_.port());
    // The reference signer is given the date that was sent, not the current time, so the two
    // signatures cannot differ because of the clock.
    const auto date = req.header("X-Amz-Date");
    ASSERT_TRUE(date);
    EXPECT_THAT(std::string(*date), testing::MatchesRegex("[0-9]{8}T[0-9]{6}Z"));
    std::vector<std::string> names;
    for (const auto& h : req.headers) names.push_back(h.name);
    EXPECT_THAT(names, testing::ElementsAre("Host", "Content-Type", "X-Amz-Target", "X-Amz-Date", "Authorization",
                                            "Content-Length"));
    EXPECT_EQ(req.header("Host"), host);
    EXPECT_EQ(req.header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(req.header("X-Amz-Target"), "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
    // The independent signer computes the same signature for the same request.
    const std::string expected =
        test::reference_authorization(kKeyId, kSecret, "eu-west-1", "ecr", "POST", host,
                                      {{"Content-Type", "application/x-amz-json-1.1"},
                                       {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"},
                                       {"X-Amz-Date", std::string(*date)}},
                                      req.body);
    EXPECT_EQ(req.header("Authorization"), expected);
    // Looks at the reference's own text, which is empty when the Perl signer could not run.
    EXPECT_THAT(expected, testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKIAEXAMPLEKEYID/"));
    for (const auto& h : req.headers) EXPECT_EQ(h.value.find(kSecret), std::string::npos) << h.name;
}

TEST_F(RegistryTest, EcrBadAnswers) {
    const std::string call = "Could not authenticate with Amazon ECR: ";
    struct Row {
        Reply reply;
        // The mark takes three bytes in UTF-8, which is why the loop below cuts three from the end
        // before it compares the start.
        std::string error;  // exact, or the start when it ends in "…"
    };
    Reply header_typed = Reply::json(403, "");
    header_typed.headers.push_back({"X-Amzn-ErrorType", "AccessDeniedException:http://internal.amazon.com/"});
    // nlohmann reads a brace list as an object when each element is a pair that starts with a
    // string; the additional level of braces makes the list that holds this object.
    auto token_reply = [](const std::string& token) {
        return Reply::json(200, nlohmann::json{{"authorizationData", {{{"authorizationToken", token}}}}}.dump());
    };
    // The error type is cut down to its bare name: what stands before "#" and after ":" is
    // dropped. It may come from the body or a header, and the text from "message" or "Message";
    // without a type only the status is reported, and the 302 is not followed. A missing or null
    // field counts as no data, while a wrong JSON type makes the response invalid.
    const Row rows[] = {
        {Reply::json(400, R"({"__type":"com.amazon.coral.service#UnrecognizedClientException",)"
                          R"("message":"The security token included in the request is invalid."})"),
         call + "UnrecognizedClientException: The security token included in the request is invalid."},
        {Reply::json(400, R"({"__type":"InvalidParameterException:http://x","Message":"bad id"})"),
         call + "InvalidParameterException: bad id"},
        {Reply::json(400, R"({"__type":"ThrottlingException"})"), call + "ThrottlingException"},
        {header_typed, call + "AccessDeniedException"},
        {Reply::json(500, "oops"), call + "unexpected HTTP status 500"},
        {Reply::json(302, ""), call + "unexpected HTTP status 302"},
        {Reply::json(200, "{}"), "Amazon ECR did not return authorization data."},
        {Reply::json(200, R"({"authorizationData":null})"), "Amazon ECR did not return authorization data."},
        {Reply::json(200, R"({"authorizationData":[]})"), "Amazon ECR did not return authorization data."},
        {Reply::json(200, R"({"authorizationData":[{}]})"), "Amazon ECR authorization data did not include a token."},
        {Reply::json(200, R"({"authorizationData":[{"authorizationToken":null}]})"),
         "Amazon ECR authorization data did not include a token."},
        {Reply::json(200, R"({"authorizationData":{}})"), call + "invalid response: authorizationData is not a list"},
        {Reply::json(200, R"({"authorizationData":[{"authorizationToken":7}]})"),
         call + "invalid response: authorizationToken is not a string"},
        {Reply::json(200, "not json"), call + "invalid response: invalid JSON…"},
        {Reply::json(200, R"({"a":1,"a":2})"), call + "invalid response: duplicate key…"},
        {token_reply("QVdTOnBhc3M"), "Amazon ECR returned an invalid authorization token."},
        {token_reply(b64("\xc3\x28:x")), "Amazon ECR authorization token was not valid UTF-8."},
        {token_reply(b64("nocolon")), "Amazon ECR authorization token was not in username:password format."},
        {token_reply(b64("user:")), "Amazon ECR authorization token included an empty username or password."},
    };
    for (const auto& row : rows) {
        // Sets the same route again for each row, so the test relies on the newest reply replacing
        // the one before.
        answer(row.reply);
        auto r = run(source("amazon-ecr", ecr_creds()));
        ASSERT_FALSE(r) << row.error;
        const auto& msg = r.error().message;
        if (row.error.ends_with("…")) EXPECT_THAT(msg, testing::StartsWith(row.error.substr(0, row.error.size() - 3)));
        else EXPECT_EQ(msg, row.error);
        EXPECT_EQ(msg.find(kSecret), std::string::npos);
        EXPECT_EQ(msg.find(kKeyId), std::string::npos);
        EXPECT_EQ(msg.find("Signature"), std::string::npos);
    }
}

TEST_F(RegistryTest, EcrUnreachableOrStalled) {
    Reply stall = Reply::json(200, "");
    stall.stall = Reply::Stall::BeforeHead;
    answer(stall);
    // Calls ecr::credentials directly, since run has no way to pass a timeout. The fake holds back
    // even the status line, so the 300 ms limit is what ends the call.
    ecr::Options options;
    options.endpoint_url = cloud_.base_url();
    options.timeout = 300ms;
    auto r = test::run_async(ecr::credentials(source("amazon-ecr", ecr_creds()), options));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, testing::StartsWith("Could not authenticate with Amazon ECR: "));

    // Relies on nothing listening on port 1 of the local machine. Only the start of the message is
    // compared, because the rest depends on how the connection fails.
    options.endpoint_url = "https://127.0.0.1:1";
    r = test::run_async(ecr::credentials(source("amazon-ecr", ecr_creds()), options));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, testing::StartsWith("Could not authenticate with Amazon ECR: "));
    EXPECT_EQ(r.error().message.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace velmora::parts::deploy::registry
