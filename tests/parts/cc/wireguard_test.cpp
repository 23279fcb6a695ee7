/*
 * Runs a refresh of the Wireguard configuration against a fake cloud and fake host tools, and
 * checks what it leaves behind. The fixture puts the fake tools on PATH, points the configuration
 * at the fake cloud and captures the log. A refresh then reports the routes, fetches the file,
 * takes the interface down, rewrites the file, brings the interface up, enables forwarding and
 * notifies the cloud. Tests compare the ordered log lines, the ordered tool calls, the requests
 * received and the file on disk. Further tests cover the daily pause, refreshes that overlap and
 * the command that starts a refresh in the background.
 */
#include "parts/cc/wireguard_link.hpp"

#include "common/base64.hpp"
#include "fake_host_tools.hpp"
#include "parts/settings.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/local_time.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace velmora::parts::cc {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* kLocalState = "/agent/authenticated/local-state";
constexpr const char* kConfig = "/agent/authenticated/sky-latch/config";
constexpr const char* kNotice = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// The cloud's file keeps its hooks.
const std::string kConf =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.8.0.2/24\n"
    "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n";
// The second route has no gateway, so the report has to send null for it. The protocol and scope
// fields are there to show that they are left out of the report.
const std::string kRoutes = R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp"},)"
                            R"({"dst":"10.8.0.0/24","dev":"quorvan0","scope":"link"}])";

const std::string kStart = "INFO: Initiating request to get latest Wireguard config.";
const std::string kStateSent = "INFO: Informed cloud of local system state.";
const std::string kDown = "INFO: Bringing down interface quorvan0";
const std::string kNoInterface = "INFO: Could not find interface quorvan0 to bring down.";
const std::string kWritten = "INFO: Wireguard interface configuration file updated successfully";
const std::string kNotWritten = "ERROR: Could not update local Wireguard interface configuration file";
const std::string kUp = "INFO: Bringing up interface quorvan0";
const std::string kForwarding = "INFO: Ensuring packet forwarding is enabled";
const std::string kForwarded = "INFO: Kernel packet forwarding enabled";
const std::string kNotForwarded = "ERROR: Could not enable kernel packet forwarding (second layer)";
const std::string kRestarted = "INFO: Wireguard interface restarted successfully";
const std::string kNotRestarted = "ERROR: Could not restart the local Wireguard interface";
const std::string kNoticed = "INFO: Informed cloud that the latest relay configuration requests have been met.";
// This and the next two are beginnings of lines. The rows append the cause, for example " Status
// code of 500." or ". Error: ip route list failed" here.
const std::string kStateError = "ERROR: QRV-E10011 - Cannot notify the server of the local system state.";
const std::string kDownError = "ERROR: QRV-E10012 - Could not bring down the Wireguard interface.. ";
const std::string kUpError = "ERROR: QRV-E10013 - Could not bring up the Wireguard interface.. ";

// Command lines as the fake tools record them. A step run through sudo is recorded twice, first as
// the sudo call and then as the tool that sudo starts.
const std::string kRouteList = "ip --json route list";
const std::string kCheck = "ip link show quorvan0";
const std::string kSudoDown = "sudo wg-quick down quorvan0";
const std::string kWgDown = "wg-quick down quorvan0";
const std::string kSudoUp = "sudo wg-quick up quorvan0";
const std::string kWgUp = "wg-quick up quorvan0";
const std::string kSudoForward = "sudo sysctl net.ipv4.ip_forward=1";
const std::string kForward = "sysctl net.ipv4.ip_forward=1";
// The order is part of the expectation: routes are read first, the interface goes down before it
// comes up, and forwarding is set last. Indexes into the records follow it, so 3 is wg-quick down
// and 5 is wg-quick up.
const std::vector<std::string> kEveryCall = {kRouteList, kCheck, kSudoDown,    kWgDown,
                                             kSudoUp,    kWgUp,  kSudoForward, kForward};

// The text goes into the JSON unescaped, so it must hold no quote or backslash. It is not checked
// for being Base64, which lets a row send a malformed value.
std::string config_answer(std::string_view base64) {
    return std::string(R"({"wireguardConfigFile":")") + std::string(base64) + R"(","relays":[]})";
}

// Two digits per byte keep leading zeros, so a byte of 10 gives "0a" and the 32 bytes of the
// digest give 64 characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Looks up the effective user, the one that the records of the fake tools are expected to name.
std::string user_name() { return ::getpwuid(::geteuid())->pw_name; }

// The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600. A file that
// cannot be examined gives 0, which fails a comparison with 0600.
unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The order of the members matters, because they are built from top to bottom and use each other:
// the configuration needs the directory and the cloud's address, and PATH needs the tools. They
// are destroyed in reverse.
class WireguardLinkTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "wireguard");
        // Results are keyed by the tool and its first argument joined with a dash, so "ip" with
        // "--json" becomes "ip---json".
        tools_.output("ip---json", kRoutes);
        accept_everything();
    }
    // Some rows shorten the command timeout in settings that live outside the fixture, so it must
    // not carry over into the next test.
    void TearDown() override { settings::reset(); }

    // Also called before each row of the failure table, where it puts back the good answers that
    // an earlier row replaced.
    void accept_everything() {
        cloud_.route("POST", kLocalState, Reply{.status = 200});
        cloud_.route("GET", kConfig,
                     Reply::json(200, config_answer(common::base64::encode(kConf, common::base64::kStandard))));
        cloud_.route("POST", kNotice, Reply{.status = 200});
    }
    std::filesystem::path conf() const { return dir_ / "wireguard/quorvan0.conf"; }
    // Returns once the refresh has finished, so callers can check its effects straight away.
    void refresh() { test::run_async(get_latest_wireguard_config(config_, options_)); }

    test::TempDir dir_;
    test::FakeCloud cloud_;
    const config::ConfigSource config_ = test::use_config(dir_, {{"api_base_url", cloud_.base_url()}});
    // No pause between down and up keeps the tests quick. The test of overlapping refreshes sets a
    // longer one.
    RefreshOptions options_{.wireguard_dir = dir_ / "wireguard", .restart_pause = 0ms};
    // The last argument is the file whose mode and hash the tools record at each wg-quick call,
    // which shows what was on disk at that moment and not just at the end.
    test::FakeHostTools tools_{dir_, {"ip", "sudo", "wg-quick", "sysctl"}, dir_ / "wireguard/quorvan0.conf"};
    // The path is the single directory that holds the links to the fake tools, so removing a link
    // there makes starting that tool fail.
    test::ScopedEnv path_{"PATH", tools_.path().c_str()};
    // Away from the daily pause of refreshes.
    test::ScopedEnv tz_{"TZ", test::tz_reading(12, 0, 0).c_str()};
    test::LogCapture log_{log::Level::Info};
};

TEST_F(WireguardLinkTest, ReportsRoutesRewritesTheFilePrivatelyRestartsTheInterfaceAndNotifies) {
    // An older file that others could read.
    dir_.write("wireguard/quorvan0.conf", "old",
               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    refresh();

    EXPECT_THAT(log_.lines(),
                ElementsAre(kStart, kStateSent, kDown, kWritten, kUp, kForwarding, kForwarded, kRestarted, kNoticed));
    EXPECT_THAT(tools_.calls(), ElementsAreArray(kEveryCall));
    const auto records = tools_.records();
    const std::string user = " | user=" + user_name() + " ";
    // Bringing the interface down still sees the old file with its old mode. wg-quick reads the
    // file on the way down too, so replacing it earlier would apply the new settings to the old
    // interface.
    EXPECT_EQ(records[3], kWgDown + user + "mode=644 sha256=" + sha256_hex("old"));
    // The new file is in place, private, when the interface comes up.
    EXPECT_EQ(records[5], kWgUp + user + "mode=600 sha256=" + sha256_hex(kConf));
    EXPECT_EQ(test::read_file(conf()), kConf);
    // The older file had mode 644, so this also shows that its permissions are not inherited by
    // the new one.
    EXPECT_EQ(file_mode(conf()), 0600u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "wireguard")) names.push_back(e.path().filename());
    EXPECT_THAT(names, ElementsAre("quorvan0.conf"));  // no temporary file left

    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, std::string("POST ") + kLocalState);
    // Compared as exact text, so the order of the keys and the explicit null count as well.
    EXPECT_EQ(sent[0].body, R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
                            R"({"destination":"10.8.0.0/24","gateway":null,"device":"quorvan0"}]})");
    EXPECT_EQ(sent[1].method + " " + sent[1].target, std::string("GET ") + kConfig);
    EXPECT_EQ(sent[2].method + " " + sent[2].target, std::string("POST ") + kNotice);
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("Agent-Id"), "agent-7");
        EXPECT_EQ(r.header("Agent-Secret"), "s3cr3t");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // The key is in the downloaded file, so a log line that quoted the file's contents would show
    // up here.
    EXPECT_THAT(log_.text(), Not(HasSubstr("PrivateKey")));
}

// Each row breaks one thing and lists the full outcome. A failed report of the routes does not
// stop the refresh, while a configuration that cannot be fetched or read ends it before the
// interface is touched. Once the interface has been taken down, later failures still let it be
// brought up again, and the notice is sent only if both the write and the restart succeeded.
TEST_F(WireguardLinkTest, EachFailureLogsItsLineAndEndsWhereItShould) {
    struct Row {
        std::string name;
        std::function<void()> setup;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
        // When false, the file must still hold "old", the text written before each row.
        bool file_written;
        // Tells whether the notice reached the cloud, not whether it was accepted: the row in
        // which the cloud answers it with 500 has true.
        bool noticed;
    };
    const std::string no_sudo = "failed to start sudo: No such file or directory";
    const std::vector<Row> rows = {
        {"no interface",
         [&] { tools_.fail("ip-link", 1); },
         {kStart, kStateSent, kDown, kNoInterface, kWritten, kUp, kForwarding, kForwarded, kRestarted, kNoticed},
         {kRouteList, kCheck, kSudoUp, kWgUp, kSudoForward, kForward},
         true,
         true},
        {"no ip tool",
         [&] { tools_.remove("ip"); },
         {kStart, kStateError + ". Error: failed to start ip: No such file or directory", kDown,
          "ERROR: QRV-E10014 - Could not check if the interface in question existed.. Checked for interface quorvan0",
          kNoInterface, kWritten, kUp, kForwarding, kForwarded, kRestarted, kNoticed},
         {kSudoUp, kWgUp, kSudoForward, kForward},
         true,
         true},
        // An empty table would tell the cloud that the device has no routes.
        {"routes not collected",
         [&] { tools_.fail("ip---json", 1); },
         {kStart, kStateError + ". Error: ip route list failed", kDown, kWritten, kUp, kForwarding, kForwarded,
          kRestarted, kNoticed},
         kEveryCall,
         true,
         true},
        {"local state refused",
         [&] { cloud_.route("POST", kLocalState, Reply{.status = 500}); },
         {kStart, kStateError + " Status code of 500.", kDown, kWritten, kUp, kForwarding, kForwarded, kRestarted,
          kNoticed},
         kEveryCall,
         true,
         true},
        {"configuration refused",
         [&] { cloud_.route("GET", kConfig, Reply{.status = 404}); },
         {kStart, kStateSent,
          "ERROR: QRV-E10015 - Could not make successful API request to get latest Wireguard config.. Status code of "
          "404."},
         {kRouteList},
         false,
         false},
        {"configuration unreadable",
         [&] { cloud_.route("GET", kConfig, Reply::json(200, R"({"config":"x"})")); },
         {kStart, kStateSent,
          "ERROR: QRV-E10016 - Could not decode response as valid JSON. Wireguard config: missing key "
          "\"wireguardConfigFile\""},
         {kRouteList},
         false,
         false},
        {"invalid Base64",
         [&] { cloud_.route("GET", kConfig, Reply::json(200, config_answer("W0ludGVyZmFjZV0"))); },
         {kStart, kStateSent, kDown, kNotWritten, kUp, kForwarding, kForwarded, kNotRestarted},
         kEveryCall,
         false,
         false},
        {"notice refused",
         [&] { cloud_.route("POST", kNotice, Reply{.status = 500}); },
         {kStart, kStateSent, kDown, kWritten, kUp, kForwarding, kForwarded, kRestarted,
          "ERROR: QRV-E10010 - Cannot notify the server that changes have been made locally related to the "
          "implementation of relay configurations"},
         kEveryCall,
         true,
         true},
        {"no sudo",
         [&] { tools_.remove("sudo"); },
         {kStart, kStateSent, kDown, kDownError + no_sudo, kWritten, kUp, kUpError + no_sudo, kForwarding,
          kNotForwarded, kNotRestarted},
         {kRouteList, kCheck},
         true,
         false},
        {"tools refuse",
         [&] {
             // Even with all three failing, every step is still tried and the new file is written.
             // The wg-quick errors carry the tool's own message, while the forwarding error is a
             // fixed line.
             tools_.fail("wg-quick-down", 1);
             tools_.fail("wg-quick-up", 1);
             tools_.fail("sysctl-net.ipv4.ip_forward=1", 255);
         },
         {kStart, kStateSent, kDown, kDownError + "wg-quick-down refused", kWritten, kUp,
          kUpError + "wg-quick-up refused", kForwarding, kNotForwarded, kNotRestarted},
         kEveryCall,
         true,
         false},
        {"wg-quick up hangs",
         [&] {
             // Only bringing the interface up hangs. The limit of 3 s appears in the log as 3000
             // ms, and forwarding is still attempted after the kill.
             tools_.hang("wg-quick-up");
             settings::update([](auto& s) { s.host_command_timeout = 3s; });
         },
         {kStart, kStateSent, kDown, kWritten, kUp, kUpError + "killed after 3000 ms without finishing", kForwarding,
          kForwarded, kNotRestarted},
         kEveryCall,
         true,
         false},
        // What a hook of the file leaves running is no failure.
        {"wg-quick leaves a helper running",
         [&] {
             // The background sleep inherits the tool's output and holds it open for 5 s, longer
             // than the 3 s limit. Success therefore requires waiting for the tool itself to exit,
             // not for its output to close.
             tools_.then("wg-quick", "/bin/sleep 5 & exit 0");
             settings::update([](auto& s) { s.host_command_timeout = 3s; });
         },
         {kStart, kStateSent, kDown, kWritten, kUp, kForwarding, kForwarded, kRestarted, kNoticed},
         kEveryCall,
         true,
         true},
        // A tool's output stays on its line of the log, without keys.
        {"tools print a key over several lines",
         [&] {
             // The script prints a real newline and tab, which the log must show as the
             // two-character forms \n and \t. Exiting with 1 makes the output part of the error,
             // and the script serves both down and up, so both lines are checked.
             tools_.then(
                 "wg-quick",
                 "printf 'bad line\\n\\tPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\\n' >&2; exit 1");
         },
         {kStart, kStateSent, kDown, kDownError + "bad line\\n\\tPrivateKey = <redacted>", kWritten, kUp,
          kUpError + "bad line\\n\\tPrivateKey = <redacted>", kForwarding, kForwarded, kNotRestarted},
         kEveryCall,
         true,
         false},
        {"wg-quick killed by a signal",
         [&] { tools_.then("wg-quick", "kill -TERM $$"); },
         {kStart, kStateSent, kDown, kDownError + "killed by signal 15 (SIGTERM)", kWritten, kUp,
          kUpError + "killed by signal 15 (SIGTERM)", kForwarding, kForwarded, kNotRestarted},
         kEveryCall,
         true,
         false},
    };
    // All rows share one fixture, so everything an earlier row may have changed is put back before
    // the row's own setup runs.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the recorded calls and the failures set by the previous row. The route table is
        // set after it, so that it is in place for this row.
        tools_.clear();
        tools_.output("ip---json", kRoutes);
        // Rows may have removed these links. The check is needed because create_symlink fails if
        // the name already exists.
        for (const char* name : {"ip", "sudo"}) {
            const auto link = std::filesystem::path(tools_.path()) / name;
            if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(dir_ / "host/tool", link);
        }
        // Scripts given to then() are undone by deleting their file. Removing one that does not
        // exist is not an error.
        std::filesystem::remove(dir_ / "host/then/wg-quick");
        accept_everything();
        settings::update([](auto& s) { s.host_command_timeout.reset(); });
        dir_.write("wireguard/quorvan0.conf", "old");
        // Must come after the defaults above, since it overrides some of them.
        row.setup();
        // Requests pile up over the rows, so only those from this index on belong to the current
        // one.
        const auto before = cloud_.requests().size();
        log_.clear();

        refresh();

        EXPECT_THAT(log_.lines(), ElementsAreArray(row.lines));
        EXPECT_THAT(tools_.calls(), ElementsAreArray(row.calls));
        EXPECT_EQ(test::read_file(conf()), row.file_written ? kConf : "old");
        std::size_t notices = 0;
        const auto sent = cloud_.requests();
        for (auto i = before; i < sent.size(); ++i) notices += sent[i].path() == kNotice;
        EXPECT_EQ(notices, row.noticed ? 1u : 0u);
    }
}

TEST_F(WireguardLinkTest, DoesNothingAtAllFromFiveOClockToThreeMinutesPast) {
    {
        // Replaces the fixture's noon until the end of the block, making local time read 5:01:30,
        // inside the pause.
        test::ScopedEnv tz("TZ", test::tz_reading(5, 1, 30).c_str());
        refresh();
    }
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(cloud_.requests(), IsEmpty());
    EXPECT_THAT(tools_.calls(), IsEmpty());
    {
        test::ScopedEnv tz("TZ", test::tz_reading(5, 3, 0).c_str());
        refresh();
    }
    // The paused refresh logged nothing, so the first line comes from the one at 5:03:00.
    EXPECT_EQ(log_.lines().front(), kStart);
    EXPECT_EQ(cloud_.requests_to(kNotice).size(), 1u);

    struct Edge {
        int hour, minute, second;
        bool paused;
    };
    // The start is included and the end is not: 5:00:00 and 5:02:59 pause, 5:03:00 does not. The
    // case of 17:01 shows that the hour is taken on a 24-hour clock.
    for (const auto& e : {Edge{4, 59, 59, false}, Edge{5, 0, 0, true}, Edge{5, 2, 59, true}, Edge{5, 3, 0, false},
                          Edge{17, 1, 0, false}}) {
        std::tm t{};
        t.tm_hour = e.hour;
        t.tm_min = e.minute;
        t.tm_sec = e.second;
        EXPECT_EQ(in_refresh_pause(t), e.paused) << e.hour << ":" << e.minute << ":" << e.second;
    }
}

TEST_F(WireguardLinkTest, RefreshesStartedTogetherRunOneAfterTheOtherAndAThirdFoldsIntoTheWaitingOne) {
    // Long enough for a second refresh to reach the interface if nothing held it back.
    options_.restart_pause = 200ms;
    // The coroutine reaches the fixture through the closure's captured pointer, so the closure has
    // to outlive it. A named local does, because run_async returns only when the coroutine is
    // done.
    auto three = [this]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // These calls only create the coroutines. They start running, side by side, when the
        // combined expression below is awaited.
        auto first = get_latest_wireguard_config(config_, options_);
        auto second = get_latest_wireguard_config(config_, options_);
        auto third = get_latest_wireguard_config(config_, options_);
        co_await (std::move(first) && std::move(second) && std::move(third));
    };
    test::run_async(three());

    std::vector<std::string> twice = kEveryCall;
    // Two complete sequences back to back show that the refreshes did not interleave. Three were
    // asked for, but the third is served by the one still waiting, which has yet to fetch the
    // configuration.
    twice.insert(twice.end(), kEveryCall.begin(), kEveryCall.end());
    EXPECT_THAT(tools_.calls(), ElementsAreArray(twice));
    EXPECT_EQ(cloud_.requests_to(kConfig).size(), 2u);
    EXPECT_EQ(cloud_.requests_to(kNotice).size(), 2u);

    // The gate is free again afterwards.
    tools_.clear();
    refresh();
    EXPECT_THAT(tools_.calls(), ElementsAreArray(kEveryCall));
}

TEST_F(WireguardLinkTest, TheCommandStartsARefreshInATaskOfItsOwn) {
    // The delay keeps the refresh unfinished when the handler returns, so the check for no notice
    // can tell a background task from one that was awaited.
    cloud_.route("GET", kConfig,
                 Reply{.status = 200,
                       .body = config_answer(common::base64::encode(kConf, common::base64::kStandard)),
                       .delay = 300ms});
    // Has to stay alive until the end of the test, because the refresh goes on running on it after
    // the handler has returned.
    test::TestRuntime runtime;
    runtime.run(handle_request_to_get_latest_wireguard_config(config_, options_));
    EXPECT_EQ(log_.lines().front(), "INFO: Responding to request to get latest Wireguard config.");
    EXPECT_THAT(cloud_.requests_to(kNotice), IsEmpty());

    // The three are the local state, the configuration and the notice.
    ASSERT_TRUE(cloud_.wait_for_requests(3));
    // The notice reaching the cloud is not yet the end, as its log line follows the cloud's
    // answer. Waiting for that line avoids a race.
    log_.wait_until([](const auto& lines) { return lines.back() == kNoticed; });
    EXPECT_EQ(log_.lines().back(), kNoticed);
}

}  // namespace
}  // namespace velmora::parts::cc
