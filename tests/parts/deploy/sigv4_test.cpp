#include "parts/deploy/registry/sigv4.hpp"

#include "parts/deploy/sigv4_reference.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::parts::deploy::registry::sigv4 {
namespace {

// AWS's published test suite: its credentials, region, service and time.
const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

Request suite_request(std::string method, std::vector<std::pair<std::string, std::string>> extra = {}) {
    Request r;
    r.method = std::move(method);
    r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
}

std::string suite_authorization(const std::string& signed_headers, const std::string& signature) {
    return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
           signed_headers + ", Signature=" + signature;
}

TEST(SigV4Test, AwsTestSuite) {
    struct Case {
        const char* name;
        Request request;
        const char* signed_headers;
        const char* signature;
    };
    Request unreserved = suite_request("GET");
    unreserved.path = "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    Request utf8 = suite_request("GET");
    utf8.path = "/\xE1\x88\xB4";
    Request query_order = suite_request("GET");
    query_order.query = {{"Param2", "value2"}, {"Param1", "value1"}};
    Request utf8_query = suite_request("GET");
    utf8_query.query = {{"\xE1\x88\xB4", "bar"}};
    Request form = suite_request("POST", {{"Content-Type", "application/x-www-form-urlencoded"}});
    form.body = "Param1=value1";
    Request nonunreserved = suite_request("POST");
    nonunreserved.query = {{"@#$%^", ""}, {"+", "/,?><`\";:\\|][{}"}};

    const Case cases[] = {
        {"get-vanilla", suite_request("GET"), "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", suite_request("POST"), "host;x-amz-date",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"post-x-www-form-urlencoded", form, "content-type;host;x-amz-date",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"get-unreserved", unreserved, "host;x-amz-date",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-utf8", utf8, "host;x-amz-date", "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-vanilla-query-order-key-case", query_order, "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-utf8-query", utf8_query, "host;x-amz-date",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"post-vanilla-query-nonunreserved", nonunreserved, "host;x-amz-date",
         "66c82657c86e26fb25238d0e69f011edc4c6df5ae71119d7cb98ed9b87393c1e"},
        {"get-header-value-trim", suite_request("GET", {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
         "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"get-header-key-duplicate",
         suite_request("GET", {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
         "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authorization(c.request, kSuite, "us-east-1", "service"),
                  suite_authorization(c.signed_headers, c.signature))
            << c.name;
}

TEST(SigV4Test, CanonicalRequestOfGetVanilla) {
    EXPECT_EQ(canonical_request(suite_request("GET")),
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4Test, RefusesARequestWithoutAUsableDate) {
    Request r = suite_request("GET");
    r.headers = {{"Host", "h"}};
    EXPECT_EQ(authorization(r, kSuite, "us-east-1", "ecr"), "");
    r.headers.emplace_back("X-Amz-Date", "2015-08-30T12:36:00Z");
    EXPECT_EQ(authorization(r, kSuite, "us-east-1", "ecr"), "");
}

TEST(SigV4Test, AmzDateIsUtcWhateverTheTimeZone) {
    using namespace std::chrono;
    // Berlin's rules written out, so that no time-zone database is needed.
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const std::pair<sys_time<milliseconds>, const char*> cases[] = {
        {sys_days{2015y / August / 30} + 12h + 36min + 59s + 900ms, "20150830T123659Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "20240229T235959Z"},  // a day later in Berlin
        {sys_days{1970y / January / 1}, "19700101T000000Z"},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(amz_date(t), want);
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The request that the Amazon ECR client sends, signed by us and by the
// independent Perl signer, for a few credential and region shapes.
TEST(SigV4Test, MatchesTheReferenceSigner) {
    struct Input {
        Credentials creds;
        std::string region;
        std::string body;
    };
    const Input inputs[] = {
        {{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
         "us-east-1",
         R"({"registryIds":["123456789012"]})"},
        {{"ASIAXYZ", "a+b/c=d e"}, "eu-central-1", R"({"registryIds":["000000000000"]})"},
        {{"K", "s"}, "ap-southeast-2", ""},
    };
    for (const auto& in : inputs) {
        const std::string host = "api.ecr." + in.region + ".amazonaws.com";
        Request r;
        r.method = "POST";
        r.headers = {{"Host", host},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"},
                     {"X-Amz-Date", "20240229T235959Z"}};
        r.body = in.body;
        std::vector<std::pair<std::string, std::string>> others(r.headers.begin() + 1, r.headers.end());
        EXPECT_EQ(authorization(r, in.creds, in.region, "ecr"),
                  test::reference_authorization(in.creds.access_key_id, in.creds.secret_access_key, in.region, "ecr",
                                                "POST", host, others, in.body))
            << in.region;
    }
}

}  // namespace
}  // namespace velmora::parts::deploy::registry::sigv4
