/*
 * Checks authorize, which posts the agent's credentials with a device description and decodes the
 * channels and tokens granted in reply. The description is built from uname output and a kernel
 * config and is kept in shared state that outlives a single call, so the fixture resets it around
 * each test. The tests steer it through PATH, fake uname scripts and an injected kernel identity.
 * They cover the request text, when the description is gathered again, which grants decode, and
 * what each kind of failure logs.
 */
#include "parts/api/authorize.hpp"
#include "parts/settings.hpp"

#include "api_fixture.hpp"
#include "parts/constants.hpp"
#include "parts/system_info.hpp"
#include "support/cloud_routes.hpp"
#include "support/run_async.hpp"

#include <gmock/gmock.h>

namespace velmora::parts::api {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

constexpr const char* kAuthenticate = "/agent/authenticate";
const std::string kGrant = test::AuthenticateRoute::full_grant();

class AuthorizeTest : public ApiTest {
protected:
    // Each test gathers the device description afresh, with its own PATH.
    void SetUp() override {
        ApiTest::SetUp();
        system_info::device_description().reset();
    }
    void TearDown() override {
        ::velmora::parts::settings::reset();
        // One test installs an identity reader that refers to its own local variable, so the
        // reader must be gone before anything asks for the description again.
        system_info::device_description().reset();
        ApiTest::TearDown();
    }
    // Each call builds a new AgentApi, so whatever carries over between calls is held in shared
    // state, not in the client.
    Result<AuthorizeResponse> authorize_once() { return test::run_async(authorize(AgentApi::fresh(config_))); }
    // The keys of a JSON object text, in the order they were written.
    static std::vector<std::string> key_order(const std::string& text) {
        std::vector<std::string> keys;
        // ordered_json keeps the written order, where plain json would sort the keys and hide a
        // wrong one. The parsed value is named because items() only refers to it, and a temporary
        // could be gone before the loop ends.
        const auto parsed = nlohmann::ordered_json::parse(text);
        for (auto& [k, v] : parsed.items()) keys.push_back(k);
        return keys;
    }
};

TEST_F(AuthorizeTest, RequestCarriesTheSortedDeviceDescriptionAndNoAuthHeaders) {
    cloud_.route("POST", kAuthenticate, Reply::json(200, kGrant));
    test::TempDir no_tools;  // no uname on PATH
    // With uname out of reach, deviceInfo and kernelConfig are sent as empty strings and the call
    // still succeeds.
    test::ScopedEnv path("PATH", no_tools.path().c_str());
    ASSERT_TRUE(authorize_once());

    const auto sent = cloud_.requests_to(kAuthenticate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, kAuthenticate);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    // This call identifies the agent in its body, so the two headers of the authenticated calls
    // must be absent.
    EXPECT_FALSE(sent[0].header("Agent-Id"));
    EXPECT_FALSE(sent[0].header("Agent-Secret"));

    EXPECT_THAT(key_order(sent[0].body),
                ElementsAre("agentId", "agentSecret", "agentVersion", "architecture", "capabilities", "deviceInfo",
                            "kernelConfig", "noisePublicKey", "operatingSystem", "variant"));
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["agentId"], "agent-7");
    EXPECT_EQ(body["agentSecret"], "s3cr3t");
    EXPECT_EQ(body["agentVersion"], "1.0.25");
    EXPECT_EQ(body["architecture"], std::string(constants::kArchitecture));  // the build target's word
    EXPECT_EQ(body["capabilities"], nlohmann::json({"skylatch", "terminal"}));
    EXPECT_EQ(body["deviceInfo"], "");
    EXPECT_EQ(body["kernelConfig"], "");
    EXPECT_EQ(body["operatingSystem"], "linux");
    EXPECT_EQ(body["variant"], "base+skylatch+terminal");
    const std::string key = body["noisePublicKey"];
    // Only the form of the key is checked: 64 lowercase hex digits, which is 32 bytes.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Compact: no white space between tokens.
    EXPECT_EQ(sent[0].body.find(": "), std::string::npos);
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("DEBUG: Error fetching uname info: "), testing::_));
}

TEST_F(AuthorizeTest, DeviceInfoComesFromUnameAndAMissingKernelConfigLeavesItEmpty) {
    cloud_.route("POST", kAuthenticate, Reply::json(200, kGrant));
    test::TempDir bin;
    // The script prints the full line for -a and the release otherwise. No kernel config is
    // expected to exist for that release, hence the empty field and its DEBUG line.
    bin.write("uname",
              "#!/bin/sh\n[ \"$1\" = -a ] && echo 'Linux edge 0.0.0-velmora-none' || echo 0.0.0-velmora-none\n",
              std::filesystem::perms::owner_all);
    test::ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
    ASSERT_TRUE(authorize_once());
    const auto body = nlohmann::json::parse(cloud_.requests_to(kAuthenticate).at(0).body);
    EXPECT_EQ(body["deviceInfo"], "Linux edge 0.0.0-velmora-none\n");
    EXPECT_EQ(body["kernelConfig"], "");
    EXPECT_THAT(log_.lines(), testing::Contains("DEBUG: Kernel config not found"));
}

TEST_F(AuthorizeTest, TheDescriptionIsGatheredAgainOnlyWhenTheKernelIdentityChanges) {
    cloud_.route("POST", kAuthenticate, Reply::json(200, kGrant));
    test::TempDir bin, boot;
    // Each run appends its argument to the runs file, so that file shows how often uname was
    // started. The -a text is read from a second file, which lets the test change it without
    // rewriting the script.
    bin.write("uname",
              "#!/bin/sh\necho \"$1\" >> " + (bin / "runs").string() + "\n[ \"$1\" = -a ] && cat " +
                  (bin / "all").string() + " || echo 0.0.0-velmora-test\n",
              std::filesystem::perms::owner_all);
    bin.write("all", "Linux edge 0.0.0-velmora-test #1 SMP aarch64 GNU/Linux\n");
    // The file name ends in the release that the script prints. The quotes and the backslash in
    // the content exercise JSON escaping.
    boot.write("config-0.0.0-velmora-test", "# generated\nCONFIG_X=y\nCONFIG_\"Q\"=\"a\\b\"\n");
    // The script's directory comes first and shadows the real uname; the other two are there for
    // the cat it calls.
    test::ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
    system_info::KernelIdentity identity{"Linux", "edge", "0.0.0-velmora-test", "#1 SMP", "aarch64"};
    // The identity is captured by reference, so the later assignment to nodename is seen at the
    // next call. The second argument is the directory that holds the kernel config written above.
    system_info::device_description().reset([&]() -> Result<system_info::KernelIdentity> { return identity; },
                                            boot.path());

    // Three calls start uname just twice, once with -a and once with -r: the first call gathers
    // and the other two reuse.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(authorize_once());
    EXPECT_EQ(test::read_file(bin / "runs"), "-a\n-r\n");
    // The node name changes.
    bin.write("all", "Linux gate 0.0.0-velmora-test #1 SMP aarch64 GNU/Linux\n");
    // The changed identity is what triggers the second gathering, and the rewritten file supplies
    // its new text.
    identity.nodename = "gate";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(authorize_once());
    EXPECT_EQ(test::read_file(bin / "runs"), "-a\n-r\n-a\n-r\n");

    const auto sent = cloud_.requests_to(kAuthenticate);
    ASSERT_EQ(sent.size(), 5u);
    // The key is taken from the first request and expected in all five, so gathering again must
    // not change it.
    const std::string key = nlohmann::json::parse(sent[0].body)["noisePublicKey"];
    const auto expected = [&](std::string_view node) {
        return R"({"agentId":"agent-7","agentSecret":"s3cr3t","agentVersion":"1.0.25","architecture":")" +
               std::string(constants::kArchitecture) +
               R"(","capabilities":["skylatch","terminal"],"deviceInfo":"Linux )" + std::string(node) +
               R"( 0.0.0-velmora-test #1 SMP aarch64 GNU/Linux\n","kernelConfig":"# generated\nCONFIG_X=y\n)"
               R"(CONFIG_\"Q\"=\"a\\b\"\n","noisePublicKey":")" +
               key + R"(","operatingSystem":"linux","variant":"base+skylatch+terminal"})";
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].body, expected("edge")) << i;
    for (int i = 3; i < 5; ++i) EXPECT_EQ(sent[i].body, expected("gate")) << i;
}

TEST_F(AuthorizeTest, DecodesGrants) {
    struct Row {
        std::string body;
        std::optional<TerminalTunnelResponse> terminal;
    };
    const std::string base = R"("commandAndControlChannel":{"channel":"c","token":"t","x":1},)"
                             R"("solvaneTunnel":{"consumerToken":"sc","producerToken":"sp","y":[1]})";
    // An absent terminalTunnel and a null one both give no tunnel, and a null consumeWsUrl reads
    // like a missing one. Keys the decoder does not know, such as x, y, z and q, are skipped.
    const Row rows[] = {
        {"{" + base + "}", std::nullopt},
        {"{" + base + R"(,"terminalTunnel":null})", std::nullopt},
        {"{" + base + R"(,"terminalTunnel":{"requestsToken":"rt","responsesToken":"pt","consumeWsUrl":null},"z":{}})",
         TerminalTunnelResponse{std::nullopt, "rt", std::nullopt, "pt", std::nullopt, std::nullopt}},
        {"{" + base +
             R"(,"terminalTunnel":{"requestsChannel":"rc","requestsToken":"rt","responsesChannel":"pc",)"
             R"("responsesToken":"pt","consumeWsUrl":"wss://a","produceWsUrl":"wss://b","q":true}})",
         TerminalTunnelResponse{"rc", "rt", "pc", "pt", "wss://a", "wss://b"}},
    };
    for (const auto& r : rows) {
        cloud_.route("POST", kAuthenticate, Reply::json(200, r.body));
        auto got = authorize_once();
        ASSERT_TRUE(got) << r.body;
        EXPECT_EQ(got->command_and_control_channel, (CommandAndControlChannelResponse{"c", "t"}));
        EXPECT_EQ(got->solvane_tunnel, (SolvaneTunnelResponse{"sc", "sp"}));
        EXPECT_EQ(got->terminal_tunnel, r.terminal) << r.body;
    }
    // The log is not cleared between rows, so this covers all four; DEBUG and INFO lines are
    // allowed.
    EXPECT_THAT(log_.lines(), testing::Not(testing::Contains(StartsWith("ERROR"))));
}

// A 200 that cannot be decoded is logged as ERROR with the place of the fault, such as
// terminalTunnel. A 401 or another status is logged as DEBUG, and a reply that does not come in
// time is not logged. The timeout shortened here is authorize_timeout, not the call_timeout of the
// other tests.
TEST_F(AuthorizeTest, EveryFailureHasItsLogLineAndNoSecret) {
    ::velmora::parts::settings::update([&](auto& record) { record.authorize_timeout = 300ms; });
    const std::string decode =
        "ERROR: QRV-E10002 - Unhandled/unknown authentication error.. Could not decode authenticate response body: ";
    // These two parts are well formed, so a row that uses them fails only for what it leaves out,
    // repeats or adds.
    const std::string cc = R"("commandAndControlChannel":{"channel":"c","token":"t"})";
    const std::string sv = R"("solvaneTunnel":{"consumerToken":"a","producerToken":"b"})";
    struct Row {
        Reply reply;
        std::optional<testing::Matcher<std::string>> line;  // none: nothing logged
    };
    const Row rows[] = {
        {Reply::json(200, "{" + cc + "}"), decode + "missing key \"solvaneTunnel\""},
        {Reply::json(200, "{" + cc + "," + cc + "," + sv + "}"), decode + "duplicate key \"commandAndControlChannel\""},
        {Reply::json(200, R"({"commandAndControlChannel":{"channel":5,"token":"t"},)" + sv + "}"),
         decode + "commandAndControlChannel.key \"channel\": expected a string, found number"},
        {Reply::json(200, "{" + cc + "," + sv + R"(,"terminalTunnel":{"requestsToken":"r"}})"),
         decode + "terminalTunnel.missing key \"responsesToken\""},
        {Reply::json(200, "{" + cc + "," + sv + R"(,"terminalTunnel":"yes"})"),
         decode + "key \"terminalTunnel\": expected an object, found string"},
        {Reply::json(200, "not json"), StartsWith(decode + "invalid JSON")},
        {Reply::json(401, R"({"message":"Agent is disabled"})"), "DEBUG: Error: Agent is disabled"},
        {Reply::json(401, "<html>"), StartsWith("DEBUG: Error: 401 with an undecodable body: ")},
        {Reply::json(503, ""),
         "DEBUG: Error: 503, QRV-E10002 - Unhandled/unknown authentication error.. Dest: " + cloud_.base_url()},
        {Reply::json(302, ""),
         "DEBUG: Error: 302, QRV-E10002 - Unhandled/unknown authentication error.. Dest: " + cloud_.base_url()},
        {Reply{.stall = Reply::Stall::BeforeHead}, std::nullopt},
    };
    test::TempDir no_tools;
    test::ScopedEnv path("PATH", no_tools.path().c_str());
    for (const auto& r : rows) {
        cloud_.route("POST", kAuthenticate, r.reply);
        log_.clear();
        EXPECT_FALSE(authorize_once()) << r.reply.body;
        std::vector<std::string> lines;
        for (auto& l : log_.lines()) {
            // The first call also enrols the terminal's key pair.
            if (!l.starts_with("DEBUG: Error fetching uname info") && !l.starts_with("INFO: Enrolled"))
                lines.push_back(l);
        }
        if (r.line) EXPECT_THAT(lines, ElementsAre(*r.line)) << r.reply.body;
        else EXPECT_THAT(lines, IsEmpty()) << r.reply.body;
        // This searches the unfiltered log, so the secret must not appear in the dropped lines
        // either.
        EXPECT_EQ(log_.text().find("s3cr3t"), std::string::npos);
    }

    use_closed_port();
    log_.clear();
    EXPECT_FALSE(authorize_once());
    // Only ERROR is ruled out here; the test leaves open whether a failed connection writes a
    // DEBUG line.
    EXPECT_EQ(log_.text().find("ERROR"), std::string::npos);
}

}  // namespace
}  // namespace velmora::parts::api
