/*
 * Tests the path from a self-update request to a replaced agent binary. Plain tests check which
 * service URLs and release keys are accepted and that the generated script parses and lints.
 * SelfUpdateTest runs the message handler against fake tools and compares log lines, recorded
 * calls and the script file. UpdateSandboxTest runs the generated script itself in a private mount
 * namespace, against a loopback server and fakes that record their calls in files. ReleaseKey
 * makes the key pair, so the key in the script and the signature in an answer match or differ as a
 * case needs. Table tests restore the shared fixture before each row.
 */
#include "parts/cc/program_control/self_update.hpp"

#include "common/base64.hpp"
#include "common/process.hpp"
#include "fake_host_tools.hpp"
#include "parts/cc/program_control/program_control.hpp"
#include "parts/cc/program_control/self_update_script.hpp"
#include "support/config_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

namespace velmora::parts::cc::program_control {
namespace {

using test::Reply;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Each byte goes through unsigned char, so its value is 0 to 255 and it takes exactly two digits:
// 0x0a becomes "0a". The 32 raw bytes of a public key therefore give the 64 digits that
// signing_key_for_script asks for.
std::string hex(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Uses lstat, so a symbolic link is reported as itself and not as the file it points to. The mask
// keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot
// be read gives 0, which no check here takes for a good mode.
unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A release key pair made for one test.
class ReleaseKey {
public:
    // The null arguments select OpenSSL's default library context and properties. Each object
    // generates its own pair, so a second ReleaseKey can play a signer the script does not know.
    ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    std::string public_hex() const {
        // An Ed25519 public key is 32 bytes raw. The length passed along holds the buffer's
        // capacity on the way in and the bytes written on the way out.
        std::string raw(32, '\0');
        std::size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
        return hex(raw);
    }
    // The DER SubjectPublicKeyInfo as OpenSSL writes it.
    std::string spki_der() const {
        // A null pointer makes i2d_PUBKEY allocate the buffer itself. That memory belongs to the
        // caller, so it is copied into the string and then released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(key_.get(), &der);
        std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return out;
    }
    // Base64 of the Ed25519 signature of `bytes`.
    std::string sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses one here.
        // For the same reason the message is signed in a single EVP_DigestSign call and not fed in
        // pieces.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        // An Ed25519 signature is 64 bytes, whatever the length of the message.
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return common::base64::encode(sig, common::base64::kStandard);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The URL ends up between single quotes in a bash script that runs as root, so the accepted form
// is kept narrow: a quote, a blank, a newline or a dollar sign must fail as surely as a path or
// user name. Ports 1 and 65535 are the accepted ends of the range, with 0 and 65536 just outside.
TEST(UpdateScriptTest, TheServiceUrlIsHttpsAHostAndAnOptionalPortAndNothingElse) {
    for (const char* good :
         {"https://updates.quorvan.io", "https://127.0.0.1:8443", "https://a-b.example:1", "https://host:65535"})
        EXPECT_TRUE(is_valid_update_service_url(good)) << good;
    // Some of these would pass a looser check. The port 008080 has a value in range but too many
    // digits, HTTPS in capitals is the same scheme to a URL parser, and the bracketed IPv6 address
    // is a valid host elsewhere.
    for (const char* bad : {"http://updates.quorvan.io",
                            "HTTPS://x",
                            "https://",
                            "https://x/",
                            "https://x/api",
                            "https://x?q=1",
                            "https://user:pw@x",
                            "https://x:0",
                            "https://x:65536",
                            "https://x:",
                            "https://x:80a",
                            "https://x:008080",
                            "https://x';reboot;'",
                            "https://x$(id)",
                            "https://x\n",
                            "https:// x",
                            "https://-x",
                            "https://.x",
                            "https://[::1]:443",
                            " https://x"})
        EXPECT_FALSE(is_valid_update_service_url(bad)) << bad;
}

// The expected value comes from OpenSSL's own encoder, so the conversion is checked against an
// independent source. For Ed25519 that encoding is a 12-byte header and the 32 key bytes, 44 in
// all, which is 60 characters of Base64.
TEST(UpdateScriptTest, TheReleaseKeyGoesInAsItsSubjectPublicKeyInfo) {
    const ReleaseKey key;
    auto b64 = signing_key_for_script(key.public_hex());
    ASSERT_TRUE(b64);
    EXPECT_EQ(*b64, common::base64::encode(key.spki_der(), common::base64::kStandard));
    std::string upper = key.public_hex();
    // Capital hex digits must give the same key as small ones. The cast matters because toupper is
    // undefined for a negative char value.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(signing_key_for_script(upper).value(), *b64);
    EXPECT_EQ(signing_key_for_script("").error().message, "no update_signing_public_key is configured");
    // In order: 62 digits, 66 digits, 64 characters starting with a non-hex letter, and 64
    // characters ending in a blank. The last two have the right length, so only a check of each
    // character can refuse them.
    const std::string bads[] = {key.public_hex().substr(2), key.public_hex() + "00", "g" + key.public_hex().substr(1),
                                key.public_hex().substr(1) + " "};
    for (const auto& bad : bads) {
        auto r = signing_key_for_script(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "update_signing_public_key must be 64 hex digits");
    }
}

// Uses a URL with a port and a real key, so that the text being checked is a complete script with
// both values filled in.
TEST(UpdateScriptTest, TheGeneratedScriptParsesAndPassesShellcheck) {
    test::TempDir dir;
    const ReleaseKey key;
    const auto path = dir.write("update.sh", build_update_script("https://updates.quorvan.io:8443",
                                                                 signing_key_for_script(key.public_hex()).value()));
    const auto text = test::read_file(path);
    // No "{{" may remain, since that would be a placeholder nobody filled. The ending matters
    // because bash reads a script as it runs: with the call of main and the exit on one line, bash
    // reads nothing more from the file once main has started.
    EXPECT_THAT(text,
                AllOf(StartsWith("#!/bin/bash\n"), HasSubstr("UPGRADE_CHECK_HOST='https://updates.quorvan.io:8443'"),
                      Not(HasSubstr("{{")), testing::EndsWith("\nmain \"$@\"; exit\n")));
    // With -n bash parses the script without running any of it, so this is harmless on the machine
    // that runs the tests.
    auto syntax = common::run_process({"/bin/bash", "-n", path.string()});
    ASSERT_TRUE(syntax);
    EXPECT_TRUE(syntax->success()) << syntax->err;
    // Style is shellcheck's lowest severity, so findings of every level make it fail. It prints
    // them on standard output, hence out in the message below where the bash check shows err.
    auto lint = common::run_process({"shellcheck", "--severity=style", path.string()});
    ASSERT_TRUE(lint) << "shellcheck is needed (scripts/install-deps installs it)";
    EXPECT_TRUE(lint->success()) << lint->out;
}

// Logged before anything is checked or written, so it is the first line in the success case and in
// each failure row alike.
constexpr const char* kReceived =
    "INFO: Received self-update request. Writing update script and spawning systemd unit.";

// The handler against fake `chmod` and `systemd-run`.
class SelfUpdateTest : public testing::Test {
protected:
    // Each test starts from a configuration that the handler accepts; a failure row then replaces
    // it with configure.
    void SetUp() override { configure("https://updates.quorvan.io", key_.public_hex()); }

    void configure(const std::string& url, const std::string& key) {
        // Double-quoted: the values hold no '"' or '\\' but may hold "'".
        test::write_config(
            dir_, {{"update_service_base_url", '"' + url + '"'}, {"update_signing_public_key", '"' + key + '"'}});
    }
    void handle() {
        // The ConfigSource is made anew for each call from the file that configure writes, so a
        // row has to call configure before handle for its values to count.
        test::run_async(handle_self_update_message(config::ConfigSource(dir_ / "config/default.yml"), script_));
    }

    // The order of these members matters. tools_ is built from dir_ and script_, and path_ from
    // tools_; they are destroyed in reverse, so the PATH override ends before the fakes go and the
    // directory goes last.
    test::TempDir dir_;
    ReleaseKey key_;
    std::filesystem::path script_ = dir_ / "tmp/quorvan_auto_update.sh";
    test::FakeHostTools tools_{dir_, {"chmod", "systemd-run"}, script_};
    test::ScopedEnv path_{"PATH", tools_.path().c_str()};
    test::LogCapture log_{log::Level::Info};
};

TEST_F(SelfUpdateTest, WritesAFreshPrivateScriptAndStartsItAsATransientUnit) {
    // The handler does not create the script's directory itself, as the first failure row below
    // shows, so the test has to.
    std::filesystem::create_directories(dir_ / "tmp");
    // Whatever lies at the fixed path is replaced, never written through.
    const auto target = dir_.write("victim", "keep me");
    // Three states of the path: empty, a link to a file that must survive, and a regular file open
    // to everyone. Rewriting the last one in place would keep its wide mode, which the check for
    // 0700 would catch.
    const std::vector<std::function<void()>> planted = {
        [] {},
        [&] { std::filesystem::create_symlink(target, script_); },
        [&] { dir_.write("tmp/quorvan_auto_update.sh", "#!/bin/sh\necho planted\n", std::filesystem::perms::all); },
    };
    // The handler runs inside the test process, so the process id in the unit's name is the test's
    // own.
    const std::string pid = std::to_string(::getpid());
    for (std::size_t i = 0; i < planted.size(); ++i) {
        SCOPED_TRACE(i);
        tools_.clear();
        log_.clear();
        // Clears what the previous round left. For a symbolic link, remove deletes the link and
        // not its target, so the victim file is still there to be checked.
        std::filesystem::remove(script_);
        planted[i]();

        handle();

        const auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], kReceived);
        const auto calls = tools_.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "chmod +x " + script_.string());
        EXPECT_THAT(calls[1], MatchesRegex("systemd-run --unit=quorvan-auto-update-" + pid +
                                           "-[0-9]{13} --collect --description=Quorvan agent auto update "
                                           "--property=RuntimeMaxSec=1800 " +
                                           script_.string()));
        // "systemd-run --unit=" is 19 characters, so the unit's name starts at offset 19 and runs
        // to the next blank. It cannot be predicted in full, so it is taken from the call and
        // compared with the name in the log.
        const std::string unit = calls[1].substr(19, calls[1].find(' ', 19) - 19);
        EXPECT_EQ(lines[1], "INFO: Auto-update systemd unit '" + unit + "' started successfully.");
        // Mode 0700 already when chmod runs: the file was never open to others.
        EXPECT_THAT(tools_.records()[0], HasSubstr("mode=700 "));
        // With the victim's content checked below, this shows that a planted link was replaced by
        // a regular file and not followed.
        EXPECT_FALSE(std::filesystem::is_symlink(script_));
        EXPECT_EQ(file_mode(script_), 0700u);
        EXPECT_EQ(test::read_file(script_),
                  build_update_script("https://updates.quorvan.io", signing_key_for_script(key_.public_hex()).value()));
        EXPECT_EQ(test::read_file(target), "keep me");
    }
}

TEST_F(SelfUpdateTest, EachFailedStepLogsItsLineAndStops) {
    // Each setup breaks one thing in a state the loop has just made whole. The line is the second
    // and last one logged, and calls lists the tools reached before the stop. With script_dir
    // false the tmp directory is left out.
    struct Row {
        std::string name;
        std::function<void()> setup;
        std::string line;
        std::vector<std::string> calls;
        bool script_dir = true;
    };
    const std::string chmod_call = "chmod +x " + script_.string();
    const std::string refused_url =
        "ERROR: Refusing the self-update: update_service_base_url must be https:// followed by a host and an "
        "optional port, nothing else";
    const std::vector<Row> rows = {
        {"no directory for the script",
         [] {},
         "ERROR: Could not write auto-update script to " + script_.string() + ": No such file or directory",
         {},
         false},
        {"chmod fails",
         [&] {
             // The fake chmod prints blanks in front and a newline behind, while the expected line
             // has stdout='partly': output is trimmed at both ends before it is logged.
             tools_.fail("chmod-+x", 1);
             tools_.output("chmod-+x", "  partly\n");
         },
         "ERROR: Failed to make auto-update script executable. status=exit status: 1 stdout='partly' "
         "stderr='chmod-+x refused'",
         {chmod_call}},
        {"no chmod",
         [&] { tools_.remove("chmod"); },
         "ERROR: Failed to run chmod for auto-update script: failed to start chmod: No such file or directory",
         {}},
        {"systemd-run fails",
         [&] {
             tools_.then("systemd-run", "echo 'Failed to start transient service unit: Access denied' >&2; exit 1");
         },
         "ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
         "stderr='Failed to start transient service unit: Access denied'",
         {chmod_call, "systemd-run"}},
        {"no systemd-run",
         [&] { tools_.remove("systemd-run"); },
         "ERROR: Failed to run systemd-run for auto-update: failed to start systemd-run: No such file or directory",
         {chmod_call}},
        {"service URL with a path",
         [&] { configure("https://updates.quorvan.io/x", key_.public_hex()); },
         refused_url,
         {}},
        {"service URL that breaks out of the quotes",
         [&] { configure("https://x'$(touch /tmp/owned)'", key_.public_hex()); },
         refused_url,
         {}},
        {"plain http service", [&] { configure("http://updates.quorvan.io", key_.public_hex()); }, refused_url, {}},
        {"release key that is no key",
         [&] { configure("https://updates.quorvan.io", "abc"); },
         "ERROR: Refusing the self-update: update_signing_public_key must be 64 hex digits",
         {}},
        // Nothing could be verified: no unit is started and nothing downloaded.
        {"no release key",
         [&] { configure("https://updates.quorvan.io", ""); },
         "ERROR: Refusing the self-update: no update_signing_public_key is configured",
         {}},
        // The record stays one line and keeps keys out.
        {"systemd-run prints several lines",
         [&] {
             // The doubled backslashes reach printf as escapes, so the tool prints a real tab,
             // newlines and an escape byte. The expected line shows them as the visible text \t,
             // \n and \x1b, without the final newline, and has <redacted> where the key stood.
             tools_.then("systemd-run",
                         "printf 'Failed:\\tdenied\\n\\033[2Jkey yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\n' >&2; "
                         "exit 1");
         },
         "ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
         "stderr='Failed:\\tdenied\\n\\x1b[2Jkey <redacted>'",
         {chmod_call, "systemd-run"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the fixture, so the script's directory, the tools, the configuration and the
        // log are put back before each one. The setup must come after all of that except the log,
        // or its change would be undone.
        std::filesystem::remove_all(dir_ / "tmp");
        if (row.script_dir) std::filesystem::create_directories(dir_ / "tmp");
        tools_.clear();
        // Two rows delete a tool. Its link is made again only if it is missing, because
        // create_symlink throws when the name already exists.
        for (const char* name : {"chmod", "systemd-run"}) {
            const auto link = std::filesystem::path(tools_.path()) / name;
            if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(dir_ / "host/tool", link);
        }
        // Drops the behaviour an earlier row gave the fake systemd-run. Removing a file that does
        // not exist is no error, so the first row passes here too.
        std::filesystem::remove(dir_ / "host/then/systemd-run");
        configure("https://updates.quorvan.io", key_.public_hex());
        row.setup();
        log_.clear();

        handle();

        // Exactly two lines are allowed, so a failed step must neither be reported twice nor be
        // followed by the message of a later step.
        EXPECT_THAT(log_.lines(), ElementsAre(kReceived, row.line));
        std::vector<std::string> calls;  // the unit's name aside
        for (const auto& c : tools_.calls()) calls.push_back(c.starts_with("systemd-run ") ? "systemd-run" : c);
        EXPECT_EQ(calls, row.calls);
    }
}

// Runs an update script as systemd would, as root, but in a private mount
// namespace in which /opt, /run and /usr/local/sbin (first on the script's
// PATH: fake dpkg, logger, service, sync and timeout) are directories of the
// sandbox. With
// "hold-lock" in the sandbox another updater holds the lock meanwhile.
constexpr std::string_view kRunner = R"RUN(#!/bin/bash
PATH=/usr/sbin:/usr/bin:/sbin:/bin
box=$1
script=$2
userns=()
if [ "$(id -u)" != 0 ]; then userns=(--map-root-user); fi
exec unshare --mount --propagation private "${userns[@]}" /bin/bash -c '
    set -e
    mount --bind "$1/opt" /opt
    mount --bind "$1/run" /run
    mount --bind "$1/fakes" /usr/local/sbin
    if [ -e "$1/hold-lock" ]; then
        exec 8>/run/quorvan-updater.lock
        flock 8
    fi
    exec /bin/bash "$2"
' sandbox "$box" "$script"
)RUN";

// What `version` prints.
constexpr std::string_view kCurrentAgent =
    "#!/bin/sh\nprintf '1.0.25\\nvariant: base+skylatch+terminal\\ncapabilities: skylatch,terminal\\n'\n";
constexpr const char* kCheckPath = "/api/agents/upgrade-agent/check";
// Stands between the priority and the message in a line of the fake syslog. The fake logger writes
// its fourth argument, a blank and its sixth, which gives "user.info [Quorvan Updater] ..." for an
// ordinary message.
constexpr const char* kUpdater = " [Quorvan Updater] ";
// The staged download, a file of mktemp's.
const std::string kStaged = "/opt/quorvan/agent/\\.agent\\.update\\.[A-Za-z0-9]{10}";

// The update service is a loopback HTTPS server that curl trusts through
// CURL_CA_BUNDLE; the release key pair is made for the test.
class UpdateSandboxTest : public testing::Test {
protected:
    // Writes the runner and the fakes once; reset_box then prepares what changes from run to run.
    // The fakes name their records by the box's path outside the namespace, which still works
    // inside because only /opt, /run and /usr/local/sbin are mounted over.
    void SetUp() override {
        runner_ = dir_.write("runner", kRunner, kExec);
        const std::string b = box().string();
        // Prints the content of the arch file whatever it is asked, so a test changes the
        // architecture by rewriting that file.
        dir_.write("box/fakes/dpkg", "#!/bin/sh\n/bin/cat '" + b + "/arch'\n", kExec);
        // Expects the call "-t quorvan-updater -p PRIORITY -- MESSAGE". Arguments 1, 2, 3 and 5
        // are compared, and 4 and 6 are recorded. A call of another shape adds a "bad call" line,
        // which breaks the test that compares the whole log.
        dir_.write("box/fakes/logger",
                   "#!/bin/sh\n"
                   "if [ \"$1 $2 $3 $5\" != '-t quorvan-updater -p --' ]; then echo \"bad call: $*\" >>'" +
                       b +
                       "/syslog'; fi\n"
                       "printf '%s %s\\n' \"$4\" \"$6\" >>'" +
                       b + "/syslog'\n",
                   kExec);
        // Only records its arguments. The record does not exist until the first call, so its
        // absence means that no restart was asked for.
        dir_.write("box/fakes/service", "#!/bin/sh\necho \"$*\" >>'" + b + "/service'\n", kExec);
        // Records what it flushes and whether the agent was replaced by then.
        dir_.write("box/fakes/sync",
                   "#!/bin/sh\n"
                   "if /bin/grep -q 1.0.26 /opt/quorvan/agent/agent; then state=new; else state=old; fi\n"
                   "echo \"$* $state\" >>'" +
                       b +
                       "/sync'\n"
                       "if [ -e '" +
                       b +
                       "/sync-fails' ]; then exit 1; fi\n"
                       "exec /bin/sync \"$@\"\n",
                   kExec);
        // Records the limit asked for and applies 2 s instead of 30 s.
        dir_.write("box/fakes/timeout",
                   "#!/bin/bash\n"
                   "echo \"$*\" >>'" +
                       b +
                       "/timeout'\n"
                       "if [ \"$1 $2 $3\" != '-k 5 30' ]; then exit 125; fi\n"
                       "shift 3\n"
                       "exec /usr/bin/timeout -k 1 2 \"$@\"\n",
                   kExec);
        // A shell script takes the place of the release binary. Running it creates release-ran,
        // which tells whether the download was ever executed, and prints the version the script
        // checks. The fake sync looks for the same 1.0.26 to tell the new agent from the old.
        release_ = "#!/bin/sh\n: >'" + b + "/release-ran'\necho 1.0.26\n";
        reset_box();
    }

    std::filesystem::path box() const { return dir_ / "box"; }
    std::filesystem::path installed() const { return box() / "opt/quorvan/agent/agent"; }

    // A fresh sandbox: the current agent installed, nothing logged, arm64.
    void reset_box() {
        // Must run before a row's setup, since setups add files such as hold-lock or sync-fails
        // and change modes. It sets no answer for the upgrade check, so every caller supplies one
        // through answer.
        for (const char* f : {"syslog", "service", "release-ran", "hold-lock", "sync", "sync-fails", "timeout"})
            std::filesystem::remove(box() / f);
        // Removing the whole tree also undoes a changed mode or owner of the agent's directory and
        // drops staged files. The new run directory likewise starts without a lock file.
        std::filesystem::remove_all(box() / "opt");
        std::filesystem::remove_all(box() / "run");
        std::filesystem::create_directories(box() / "run");
        dir_.write("box/opt/quorvan/agent/agent", kCurrentAgent, kExec);
        dir_.write("box/arch", "arm64\n");
        cloud_.route("GET", "/releases/agent-1.0.26", Reply{.status = 200, .body = release_});
    }

    // The query imitates a presigned download link. Its token is a marker: the tests look for it
    // in the log, where it must not appear.
    std::string download_url(std::string_view path = "/releases/agent-1.0.26") const {
        return cloud_.base_url() + std::string(path) + "?X-Signature=s3cret-token";
    }
    // The doubled braces are fmt's way of writing literal ones. Values go in without JSON
    // escaping, so they must hold no quote or backslash; versions, these URLs and Base64 do not.
    // The hasLatest value of false is what asks for an update.
    static std::string offer(std::string_view latest, std::string_view url, std::string_view signature) {
        return fmt::format(R"({{"hasLatest":false,"latestVersion":"{}","downloadUrl":"{}","signature":"{}"}})", latest,
                           url, signature);
    }
    void answer(const std::string& body) { cloud_.route("GET", kCheckPath, Reply::json(200, body)); }

    // The script as the agent writes it (an empty key as no key), run in the
    // sandbox; its exit status.
    std::optional<int> run(std::string_view key_hex) { return run_script(script_text(key_hex)); }
    // An empty key skips signing_key_for_script, which would return an error, and goes into the
    // script as an empty string. The script's own refusal can be tested no other way, because the
    // handler stops before it writes such a script.
    std::string script_text(std::string_view key_hex) const {
        return build_update_script(cloud_.base_url(),
                                   key_hex.empty() ? std::string() : signing_key_for_script(key_hex).value());
    }
    // Takes the text and not a key, so that a test can edit the script first. If the process does
    // not start or has no exit code the result is empty, which equals no expected status.
    std::optional<int> run_script(const std::string& text) {
        const auto script = dir_.write("script.sh", text, kExec);
        // The runner gets the box and the script as its two arguments. Without root it maps the
        // user to root in a new user namespace, which the mounts need. It ends in a chain of exec
        // calls, so the exit status seen here is the script's own.
        auto r = common::run_process({"/bin/bash", runner_.string(), box().string(), script.string()});
        EXPECT_TRUE(r);
        return r ? r->exit_code : std::nullopt;
    }

    std::vector<std::string> syslog() const { return lines_of("syslog"); }
    // The lines of a record that a fake keeps in the sandbox.
    std::vector<std::string> lines_of(const char* name) const {
        // A record that was never written cannot be opened and gives an empty list, so a tool that
        // was not called reads as no lines.
        std::vector<std::string> lines;
        std::ifstream in(box() / name);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // What lies in the agent's directory besides the agent.
    std::vector<std::string> leftovers() const {
        // The staged download lies beside the agent under a random name, so any name found here is
        // a temporary file that the script did not clean up.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(box() / "opt/quorvan/agent"))
            if (e.path().filename() != "agent") names.push_back(e.path().filename());
        return names;
    }

    static constexpr auto kExec = std::filesystem::perms::owner_all;
    test::TempDir dir_;
    test::FakeCloud cloud_;
    // Where a redirect may try to take the download.
    test::FakeCloud plain_{test::FakeCloud::Options{.tls = false}};
    ReleaseKey key_;
    std::filesystem::path runner_;
    std::string release_;
    // The runner sets only PATH anew, so this variable passes through it to the curl that the
    // script starts.
    test::ScopedEnv ca_{"CURL_CA_BUNDLE", test::TestCa::trusted().cert_file().c_str()};
};

// Joins both halves: the handler writes the script and starts it through the fake systemd-run,
// which runs it in the sandbox at once.
TEST_F(UpdateSandboxTest, TheTransientUnitReplacesTheAgentAndRestartsTheService) {
    answer(offer("1.0.26", download_url(), key_.sign(release_)));
    // The agent's side: `systemd-run` hands the script it was given to the sandbox.
    test::write_config(
        dir_, {{"update_service_base_url", cloud_.base_url()}, {"update_signing_public_key", key_.public_hex()}});
    std::filesystem::create_directories(dir_ / "tmp");
    test::FakeHostTools tools(dir_, {"chmod", "systemd-run"}, dir_ / "tmp/quorvan_auto_update.sh");
    // The script is the last argument.
    tools.then("systemd-run", "for script; do :; done; exec /bin/bash '" + runner_.string() + "' '" + box().string() +
                                  "' \"$script\"");
    {
        // The fake chmod and systemd-run are on PATH only within this block. The script does not
        // use them: the runner sets a PATH of its own, and the sandbox's fakes come in through
        // /usr/local/sbin.
        test::ScopedEnv path("PATH", tools.path().c_str());
        test::LogCapture log(log::Level::Info);
        test::run_async(handle_self_update_message(config::ConfigSource(dir_ / "config/default.yml"),
                                                   dir_ / "tmp/quorvan_auto_update.sh"));
        EXPECT_THAT(log.lines().back(), MatchesRegex("INFO: Auto-update systemd unit '.*' started successfully\\."));
    }

    const std::string info = std::string("user.info") + kUpdater;
    // The variant comes from the second line the agent prints. Its plus signs must be sent as %2B,
    // since a server commonly reads a bare plus in a query as a blank.
    const std::string query = "?currentVersion=1.0.25&architecture=arm64&variant=base%2Bskylatch%2Bterminal";
    // The logged answer equals the one sent except that the download URL ends before its question
    // mark; the signature stays in.
    const std::string shown_answer = offer("1.0.26", cloud_.base_url() + "/releases/agent-1.0.26", key_.sign(release_));
    // Compares the whole log in order, so a missing, extra or misplaced step fails. Only the
    // staged file's name is random, hence the one pattern.
    EXPECT_THAT(
        syslog(),
        ElementsAre(info + "Updater started. Agent path: /opt/quorvan/agent/agent",
                    info + "Mapped package architecture 'arm64' to agent architecture 'arm64'",
                    info + "Reading current agent version",
                    info + "Current agent version: 1.0.25 (variant: base+skylatch+terminal)",
                    info + "Checking for update using " + cloud_.base_url() + kCheckPath + query,
                    // Without the download's presigned query.
                    info + "Upgrade check response: " + shown_answer,
                    info + "Parsed upgrade check. hasLatest='false', latestVersion='1.0.26', downloadUrl='" +
                        cloud_.base_url() + "/releases/agent-1.0.26'",
                    info + "Update available. Current version '1.0.25', target version '1.0.26'",
                    MatchesRegex("user\\.info \\[Quorvan Updater\\] Downloading replacement agent binary "
                                 "to " +
                                 kStaged),
                    info + "Downloaded replacement agent binary. Size: " + std::to_string(release_.size()) + " bytes",
                    info + "Downloaded agent binary signature verified",
                    info + "Downloaded agent binary verified as version 1.0.26",
                    info + "Agent binary replaced successfully", info + "Restarting quorvan service",
                    info + "Update to 1.0.26 completed successfully. Quorvan service restarted."));
    const auto checks = cloud_.requests_to(kCheckPath);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].target, kCheckPath + query);
    EXPECT_EQ(test::read_file(installed()), release_);
    // mktemp creates its file with mode 0600, so 0755 can only be a mode that the script set
    // itself.
    EXPECT_EQ(file_mode(installed()), 0755u);
    EXPECT_EQ(test::read_file(box() / "service"), "quorvan restart\n");
    EXPECT_THAT(leftovers(), IsEmpty());
    // Both version runs are time-limited; the new file is on disk before the
    // rename, and the rename after it.
    EXPECT_THAT(lines_of("timeout"), ElementsAre("-k 5 30 /opt/quorvan/agent/agent version",
                                                 MatchesRegex("-k 5 30 " + kStaged + " version")));
    // The fake adds "old" or "new" from what it finds installed at that moment. A rename that
    // reached the disk before the file's data could leave a damaged agent after a power cut;
    // flushing the directory afterwards makes the rename itself last.
    EXPECT_THAT(lines_of("sync"), ElementsAre(MatchesRegex("-- " + kStaged + " old"), "-- /opt/quorvan/agent new"));
}

TEST_F(UpdateSandboxTest, EveryOtherOutcomeEndsWithItsLineAndLeavesTheAgentAlone) {
    const ReleaseKey stranger;
    const std::string err = std::string("user.err") + kUpdater;
    const std::string no_url = err + "Upgrade is required, but Tarnwick returned no usable download URL";
    // Status 0 marks outcomes that are no failure, an agent already up to date or another updater
    // at work, and 1 the refusals. The last line is a matcher because curl and OpenSSL word their
    // own errors. release_ran says whether the download may have been executed, which is so only
    // in rows where its signature was good.
    struct Row {
        std::string name;
        std::function<void()> setup;
        int status;
        testing::Matcher<std::string> last_line;
        bool release_ran = false;
        bool with_key = true;
    };
    const std::string kPrivateDir =
        "Refusing to update: /opt/quorvan/agent must be a directory owned by root and writable by no one else";
    std::vector<Row> rows = {
        {"already the latest", [&] { answer(R"({"hasLatest":true,"latestVersion":"1.0.25"})"); }, 0,
         std::string("user.info") + kUpdater + "Agent is already on the latest version. No update required."},
        {"no download URL",
         [&] { answer(R"({"hasLatest":false,"latestVersion":"1.0.26","signature":")" + key_.sign(release_) + "\"}"); },
         1, no_url},
        {"not an http URL", [&] { answer(offer("1.0.26", "ftp://127.0.0.1/agent", key_.sign(release_))); }, 1, no_url},
        {"version mismatch", [&] { answer(offer("1.0.27", download_url(), key_.sign(release_))); }, 1,
         err + "Downloaded agent binary version '1.0.26' does not match expected '1.0.27'", true},
        {"lock held",
         [&] {
             answer(offer("1.0.26", download_url(), key_.sign(release_)));
             // This file makes the runner lock /run/quorvan-updater.lock on descriptor 8 before it
             // starts the script. The descriptor survives exec, so the lock lasts for the whole
             // run. The script opens the file anew, and flock treats that as a different holder
             // even within one process.
             dir_.write("box/hold-lock", "");
         },
         0, std::string("user.info") + kUpdater + "Another updater already holds the lock. Nothing to do."},
        {"unsupported architecture",
         [&] {
             answer(offer("1.0.26", download_url(), key_.sign(release_)));
             dir_.write("box/arch", "i386\n");
         },
         1, err + "Unsupported package architecture: i386"},
        {"download refused", [&] { answer(offer("1.0.26", download_url("/releases/gone"), key_.sign(release_))); }, 1,
         StartsWith(err + "Agent binary download failed: curl: (22)")},
        {"no release key", [&] { answer(offer("1.0.26", download_url(), key_.sign(release_))); }, 1,
         err + "No update signing key is configured (update_signing_public_key): the downloaded agent binary cannot "
               "be verified",
         false, false},
        {"no signature",
         [&] {
             // The URL leads to a good release, so the missing signature is the one thing that can
             // stop this run.
             answer(R"({"hasLatest":false,"latestVersion":"1.0.26","downloadUrl":")" + download_url() +
                    R"(","size":77})");
         },
         1, err + "Upgrade check response carries no signature of the agent binary"},
        {"signature of other bytes", [&] { answer(offer("1.0.26", download_url(), key_.sign("other bytes"))); }, 1,
         StartsWith(err + "Downloaded agent binary failed signature verification: ")},
        {"signature of another key", [&] { answer(offer("1.0.26", download_url(), stranger.sign(release_))); }, 1,
         StartsWith(err + "Downloaded agent binary failed signature verification: ")},
        {"signature that is no Base64", [&] { answer(offer("1.0.26", download_url(), "no*base64")); }, 1,
         err + "Signature of the downloaded agent binary is not valid Base64"},
        // Without the offered version nothing tells a rollback from an update.
        {"no latestVersion",
         [&] {
             answer(R"({"hasLatest":false,"downloadUrl":")" + download_url() + R"(","signature":")" +
                    key_.sign(release_) + "\"}");
         },
         1, err + "Upgrade is required, but Tarnwick returned no latestVersion"},
        {"agent directory open to others",
         [&] {
             answer(offer("1.0.26", download_url(), key_.sign(release_)));
             std::filesystem::permissions(box() / "opt/quorvan/agent", std::filesystem::perms::all);
         },
         1, err + kPrivateDir},
        {"agent directory writable by its group",
         [&] {
             answer(offer("1.0.26", download_url(), key_.sign(release_)));
             // Adds the group's write bit and keeps the other permissions, so this bit alone must
             // be enough for a refusal.
             std::filesystem::permissions(box() / "opt/quorvan/agent", std::filesystem::perms::group_write,
                                          std::filesystem::perm_options::add);
         },
         1, err + kPrivateDir},
        {"redirect to plain http",
         [&] {
             // The plain server offers the right bytes and the signature matches them, so nothing
             // but the change to http can fail here. Code 1 is curl's "unsupported protocol",
             // which it also gives for a redirect to a scheme it was told not to follow.
             plain_.route("GET", "/releases/agent-1.0.26", Reply{.status = 200, .body = release_});
             cloud_.route(
                 "GET", "/releases/moved",
                 Reply{.status = 302, .headers = {{"Location", plain_.base_url() + "/releases/agent-1.0.26"}}});
             answer(offer("1.0.26", download_url("/releases/moved"), key_.sign(release_)));
         },
         1, StartsWith(err + "Agent binary download failed: curl: (1) ")},
        // Expanded, it would fetch both; taken literally, it names no release.
        {"URL with a glob",
         [&] {
             // Serves the second release as well, so that an expanded URL would find both files
             // and the download would not fail for lack of one.
             cloud_.route("GET", "/releases/agent-1.0.20", Reply{.status = 200, .body = "#!/bin/sh\necho 1.0.20\n"});
             answer(offer("1.0.26", download_url("/releases/agent-1.0.{26,20}"), key_.sign(release_)));
         },
         1, StartsWith(err + "Agent binary download failed: curl: ")},
        {"flush fails",
         [&] {
             answer(offer("1.0.26", download_url(), key_.sign(release_)));
             // Makes the fake sync exit with 1 after recording its call. The release has already
             // run for its version check by then, but the rename comes later, so the old agent is
             // still in place.
             dir_.write("box/sync-fails", "");
         },
         1, err + "Failed to flush the downloaded agent binary to disk", true},
        {"release that hangs",
         [&] {
             // Signed correctly over its own bytes, this release passes verification and is
             // executed. The exec makes the sleep the very process that timeout ends, with no
             // child left behind; the fake timeout cuts the wait to 2 seconds.
             const std::string hangs = "#!/bin/sh\n: >'" + box().string() + "/release-ran'\nexec /bin/sleep 600\n";
             cloud_.route("GET", "/releases/agent-hangs", Reply{.status = 200, .body = hangs});
             answer(offer("1.0.26", download_url("/releases/agent-hangs"), key_.sign(hangs)));
         },
         1, err + "Downloaded agent binary failed version check", true},
    };
    // Only root can give a directory to another user, so this row is left out for an ordinary
    // user.
    if (::geteuid() == 0) {
        rows.push_back({"agent directory of another user",
                        [&] {
                            answer(offer("1.0.26", download_url(), key_.sign(release_)));
                            ASSERT_EQ(::chown((box() / "opt/quorvan/agent").c_str(), 1, 1), 0);
                        },
                        1, err + kPrivateDir});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset_box();
        row.setup();

        EXPECT_EQ(run(row.with_key ? key_.public_hex() : ""), row.status);

        const auto lines = syslog();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), row.last_line);
        // Checks every line and not just the last, since the download URL passes through several
        // messages before the outcome is logged.
        EXPECT_THAT(lines, testing::Each(Not(HasSubstr("s3cret"))));
        EXPECT_EQ(test::read_file(installed()), kCurrentAgent);
        EXPECT_THAT(leftovers(), IsEmpty());
        // Compared in both directions: the release must have run where its version check was
        // reached, and must not have run where an earlier check refused it.
        EXPECT_EQ(std::filesystem::exists(box() / "release-ran"), row.release_ran);
        EXPECT_FALSE(std::filesystem::exists(box() / "service"));
    }
}

TEST_F(UpdateSandboxTest, OnlyAVersionNewerThanTheRunningOneIsInstalled) {
    // The running agent is 1.0.25; versions compare part by part, not as text.
    struct Case {
        std::string offered;
        bool installed;
    };
    // Compared as text, 1.0.3 would come after 1.0.25 and 1.0.100 before it; by parts, 3 is less
    // than 25 and 100 is more. 1.1 has fewer parts but is newer, as its second part is 1 against
    // 0. The running version itself is refused too.
    for (const auto& c : {Case{"1.0.20", false}, Case{"1.0.25", false}, Case{"1.0.3", false}, Case{"1.0.100", true},
                          Case{"1.1", true}}) {
        SCOPED_TRACE(c.offered);
        reset_box();
        // Each release prints the version it is offered as, so the later version check passes and
        // the comparison with the running agent alone decides.
        const std::string release = "#!/bin/sh\necho " + c.offered + "\n";
        const std::string path = "/releases/agent-" + c.offered;
        cloud_.route("GET", path, Reply{.status = 200, .body = release});
        answer(offer(c.offered, download_url(path), key_.sign(release)));

        EXPECT_EQ(run(key_.public_hex()), c.installed ? 0 : 1);

        EXPECT_EQ(test::read_file(installed()), c.installed ? release : std::string(kCurrentAgent));
        if (!c.installed) {
            EXPECT_EQ(syslog().back(), std::string("user.err") + kUpdater + "Refusing version '" + c.offered +
                                           "': it is not newer than the current version '1.0.25'");
            // The refusal comes before the download. Each version has a path of its own, so
            // requests from earlier rounds do not count here.
            EXPECT_THAT(cloud_.requests_to(path), IsEmpty());
        }
    }
}

TEST_F(UpdateSandboxTest, ADownloadOverTheSizeLimitFailsWhetherOrNotItsLengthIsAnnounced) {
    // The script's limit, 256 MiB, made small enough to pass here.
    const std::string limit = "MAX_AGENT_SIZE=268435456";
    std::string script = script_text(key_.public_hex());
    // The limit is replaced by its exact text, so the test stops here if the script spells it
    // differently; otherwise replace would throw on a position that was not found.
    ASSERT_NE(script.find(limit), std::string::npos);
    script.replace(script.find(limit), limit.size(), "MAX_AGENT_SIZE=4096");
    // A comment line of 8192 characters takes the release past the 4096 bytes allowed. It is still
    // a working script with a valid signature, so its size is all that is wrong with it.
    const std::string big = release_ + "#" + std::string(8192, 'x') + "\n";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        reset_box();
        Reply reply{.status = 200, .body = big};
        // A chunked answer does not state its length in advance, so the limit can take effect only
        // while the bytes arrive. With Content-Length it can be refused from the header.
        if (chunked) reply.headers = {{"Transfer-Encoding", "chunked"}};
        cloud_.route("GET", "/releases/agent-big", reply);
        answer(offer("1.0.26", download_url("/releases/agent-big"), key_.sign(big)));

        EXPECT_EQ(run_script(script), 1);

        // The expected text stops before curl's code, so the two kinds of answer may fail with
        // different ones.
        EXPECT_THAT(syslog().back(),
                    StartsWith(std::string("user.err") + kUpdater + "Agent binary download failed: curl: ("));
        EXPECT_EQ(test::read_file(installed()), kCurrentAgent);
        EXPECT_THAT(leftovers(), IsEmpty());
    }
}

TEST_F(UpdateSandboxTest, AnAgentWithoutAVariantLineAsksWithoutOne) {
    // This agent prints a single line with blanks around the version. The log and the query below
    // must show 1.0.20 without them, and the log names the variant "pre-manifest" while the query
    // leaves the parameter out.
    dir_.write("box/opt/quorvan/agent/agent", "#!/bin/sh\necho ' 1.0.20 '\n", kExec);
    // The version named is newer than the running 1.0.20, yet hasLatest is true. That the script
    // ends with 0 shows that this flag is heeded before the versions are compared.
    answer(R"({"hasLatest":true,"latestVersion":"1.0.25"})");
    EXPECT_EQ(run(key_.public_hex()), 0);
    EXPECT_THAT(syslog(), testing::Contains(std::string("user.info") + kUpdater +
                                            "Current agent version: 1.0.20 (variant: pre-manifest)"));
    const auto checks = cloud_.requests_to(kCheckPath);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].target, std::string(kCheckPath) + "?currentVersion=1.0.20&architecture=arm64");
    EXPECT_THAT(cloud_.requests_to("/releases/agent-1.0.26"), IsEmpty());
}

}  // namespace
}  // namespace velmora::parts::cc::program_control
