/*
 * Checks how the terminal's Noise key pair is read from the YAML config, created when absent or
 * unusable, and written back. A fixture gives each test its own directory and sends the log to a
 * string, so the returned pair, the stored pair and the logged lines can be compared. A test
 * writes the config, loads a snapshot and hands that to an IdentityStore; a new store plays the
 * part of a new process start. One test calls a single store from eight threads, another while its
 * file cannot be written.
 */
#include "parts/terminal_identity.hpp"

#include "common/log.hpp"
#include "support/temp_dir.hpp"
#include "terminal/hex.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <barrier>
#include <sstream>
#include <thread>

namespace velmora::parts::terminal_identity {
namespace {

using config::AgentConfig;
using edge_terminal::Bytes;
using edge_terminal::noise::AgentKeypair;
using edge_terminal::test::from_hex;
using edge_terminal::test::to_hex;

// A fixed, valid pair (from the published NK test vectors' responder).
constexpr std::string_view kPriv = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
// Must stay the public key of kPriv: the tests that expect a stored pair to be used unchanged
// would otherwise get a regenerated one.
constexpr std::string_view kPub = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";

std::string upper(std::string_view s) {
    std::string out(s);
    // std::toupper is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class IdentityTest : public testing::Test {
protected:
    void SetUp() override { log::install(log::Level::Info, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)); }
    // Runs while log_ still exists, since the ostream sink holds only a reference to that stream.
    void TearDown() override { log::install(log::Level::Info); }
    // Puts an id and a secret ahead of the test's own lines; an empty `yaml` gives a config with
    // no pair at all.
    void write(const std::string& yaml) { dir_.write("config/default.yml", "agent_id: a\nagent_secret: s\n" + yaml); }
    std::string logs() const { return log_.str(); }
    // Counts occurrences in the whole log, not lines. The search resumes one character after each
    // hit, so overlapping matches count too: "aa" is found twice in "aaa".
    int count(std::string_view needle) const {
        int n = 0;
        const std::string text = logs();
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // The pair now in the file, as written.
    std::pair<std::string, std::string> stored() const {
        const auto c = config_.load();
        return {c.get_string("noise_private_key").value_or(""), c.get_string("noise_public_key").value_or("")};
    }
    // Derives the public key again from the private one and compares. A failed ASSERT returns from
    // this helper only; the calling test carries on.
    static void expect_valid(const AgentKeypair& kp) {
        ASSERT_EQ(kp.private_key.size(), 32u);
        const auto pub = edge_terminal::noise::public_key_of(kp.private_key);
        ASSERT_TRUE(pub);
        EXPECT_EQ(*pub, kp.public_key);
    }
    void expect_no_key_in_logs(const AgentKeypair& kp) const {
        EXPECT_EQ(logs().find(to_hex(kp.private_key)), std::string::npos);
        EXPECT_EQ(logs().find(to_hex(kp.public_key)), std::string::npos);
    }

    std::ostringstream log_;
    test::TempDir dir_;
    // Built from dir_, which must therefore be declared first.
    const config::ConfigSource config_{dir_ / "config/default.yml"};
};

TEST_F(IdentityTest, CreatesStoresInLowerCaseAndReusesOnTheNextStart) {
    write("");
    IdentityStore first_run;
    const auto kp = first_run.load_or_create(config_.load());
    ASSERT_TRUE(kp);
    expect_valid(*kp);
    EXPECT_EQ(stored(), std::make_pair(to_hex(kp->private_key), to_hex(kp->public_key)));
    EXPECT_EQ(count("Enrolled a new Noise identity for the terminal capability"), 1) << logs();
    expect_no_key_in_logs(*kp);

    const std::string file_before = test::read_file(dir_ / "config/default.yml");
    // Shares nothing with first_run but the file, so equal keys below show that the pair was read
    // back.
    IdentityStore next_run;
    const auto again = next_run.load_or_create(config_.load());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->private_key, kp->private_key);
    EXPECT_EQ(again->public_key, kp->public_key);
    EXPECT_EQ(test::read_file(dir_ / "config/default.yml"), file_before) << "a stored pair is not rewritten";
    EXPECT_EQ(count("Enrolled"), 1);
}

TEST_F(IdentityTest, UsesAValidStoredPairInEitherCase) {
    // Upper-case digits must decode to the same bytes and also stay as they are: the file is
    // compared byte for byte below.
    write("noise_private_key: " + upper(kPriv) + "\nnoise_public_key: " + upper(kPub) + "\n");
    const std::string file_before = test::read_file(dir_ / "config/default.yml");
    IdentityStore store;
    const auto kp = store.load_or_create(config_.load());
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->private_key, from_hex(kPriv));
    EXPECT_EQ(kp->public_key, from_hex(kPub));
    EXPECT_EQ(test::read_file(dir_ / "config/default.yml"), file_before);
    EXPECT_EQ(logs(), "");
}

TEST_F(IdentityTest, RegeneratesAMalformedOrMismatchedPair) {
    // 64 hex digits decode to 32 bytes, so the row that uses this has the right length and fails
    // on the mismatch alone.
    const std::string other_pub(64, 'a');
    struct Row {
        std::string yaml;
        // True where both keys are present as text but form no valid pair; a missing half leads to
        // a plain enrollment without the warning.
        bool malformed_logged;
    };
    const Row rows[] = {
        {"noise_private_key: \"\"\nnoise_public_key: \"\"\n", true},
        {"noise_private_key: abc\nnoise_public_key: " + std::string(kPub) + "\n", true},  // odd length
        {"noise_private_key: " + std::string(kPriv.substr(0, 62)) + "zz\nnoise_public_key: " + std::string(kPub) + "\n",
         true},
        {"noise_private_key: " + std::string(kPriv.substr(0, 62)) + "\nnoise_public_key: " + std::string(kPub) + "\n",
         true},  // 31 bytes
        {"noise_private_key: " + std::string(kPriv) + "\nnoise_public_key: " + other_pub + "\n",
         true},  // not its public key
        {"noise_private_key: " + std::string(kPriv) + "\nnoise_public_key: " + std::string(kPub) + "00\n", true},
        {"noise_private_key: " + std::string(kPriv) + "\n", false},                           // public key missing
        {"noise_public_key: " + std::string(kPub) + "\n", false},                             // private key missing
        {"noise_private_key: [1, 2]\nnoise_public_key: " + std::string(kPub) + "\n", false},  // not text: absent
    };
    for (const auto& r : rows) {
        // Emptied so that the counts below belong to one row.
        log_.str("");
        write(r.yaml);
        IdentityStore store;
        const auto kp = store.load_or_create(config_.load());
        ASSERT_TRUE(kp) << r.yaml;
        expect_valid(*kp);
        // A valid private key beside a wrong or missing public key is not completed by deriving
        // the other half; both are made anew.
        EXPECT_NE(kp->private_key, from_hex(kPriv)) << r.yaml;
        EXPECT_EQ(stored(), std::make_pair(to_hex(kp->private_key), to_hex(kp->public_key))) << r.yaml;
        EXPECT_EQ(count("Noise identity in config is malformed; regenerating"), r.malformed_logged ? 1 : 0) << r.yaml;
        EXPECT_EQ(count("Enrolled a new Noise identity for the terminal capability"), 1) << r.yaml;
        expect_no_key_in_logs(*kp);
    }
}

TEST_F(IdentityTest, ConcurrentFirstCallsCreateOnePair) {
    write("");
    constexpr int kCallers = 8;
    // Every caller loaded its configuration before any pair existed.
    std::vector<AgentConfig> snapshots;
    for (int i = 0; i < kCallers; ++i) snapshots.push_back(config_.load());
    IdentityStore store;
    // Sized up front, so each thread writes its own element and needs no lock.
    std::vector<std::optional<AgentKeypair>> got(kCallers);
    // Holds the threads back until all eight have arrived, so that their calls overlap.
    std::barrier start(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[static_cast<std::size_t>(i)] = store.load_or_create(snapshots[static_cast<std::size_t>(i)]);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(got[0]);
    for (const auto& kp : got) {
        ASSERT_TRUE(kp);
        EXPECT_EQ(kp->private_key, got[0]->private_key);
        EXPECT_EQ(kp->public_key, got[0]->public_key);
    }
    EXPECT_EQ(stored(), std::make_pair(to_hex(got[0]->private_key), to_hex(got[0]->public_key)));
    EXPECT_EQ(count("Enrolled"), 1) << logs();
}

TEST_F(IdentityTest, AnUnstoredPairIsKeptAndStoredAtTheNextCall) {
    write("");
    const auto snapshot = config_.load();
    IdentityStore store;
    // The file cannot be rewritten while its directory is missing.
    std::filesystem::rename(dir_ / "config", dir_ / "away");
    const auto first = store.load_or_create(snapshot);
    ASSERT_TRUE(first);
    // The snapshot holds no pair, so an equal key can only come from the store's memory.
    const auto second = store.load_or_create(snapshot);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->private_key, first->private_key);
    // One warning for each failed write, and no enrollment line until a write succeeds.
    EXPECT_EQ(count("Failed to persist Noise identity; will retry next authenticate"), 2) << logs();
    EXPECT_EQ(count("Enrolled"), 0);

    std::filesystem::rename(dir_ / "away", dir_ / "config");
    // Passes the old snapshot once more: the kept pair is written now, not a third one.
    const auto third = store.load_or_create(snapshot);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->private_key, first->private_key);
    EXPECT_EQ(stored(), std::make_pair(to_hex(first->private_key), to_hex(first->public_key)));
    EXPECT_EQ(count("Enrolled"), 1);
    expect_no_key_in_logs(*first);
}

TEST_F(IdentityTest, PublicKeyHexIsLowerCase) {
    write("noise_private_key: " + upper(kPriv) + "\nnoise_public_key: " + upper(kPub) + "\n");
    EXPECT_EQ(ensure_public_key_hex(config_.load()), std::string(kPub));
    const auto kp = load_or_create(config_.load());
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->public_key, from_hex(kPub));
}

}  // namespace
}  // namespace velmora::parts::terminal_identity
