/*
 * Drives ConfigSource against a real YAML file in a temporary directory: a test writes the text,
 * calls load() and checks the getters of the value it returns. The setters are called on a loaded
 * value but change the file, so a test loads again to see their effect. A fatal condition ends the
 * process with status 1, so those cases are death tests, whose statement runs in a child process.
 * The last test lets readers and two writers work on one file at the same time.
 */
#include "parts/config.hpp"

#include "common/log.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::parts::config {
namespace {

using test::TempDir;

class ConfigTest : public testing::Test {
protected:
    // The fatal cases match an ERROR line on standard error, so the logger is installed before
    // each test body runs.
    void SetUp() override { log::install(log::Level::Info); }
    void write(std::string_view yaml) { dir_.write("config/default.yml", yaml); }
    std::string file() const { return test::read_file(dir_ / "config/default.yml"); }

    // Declared before config_, because members are initialised in this order and config_ builds
    // its path from dir_.
    TempDir dir_;
    const ConfigSource config_{dir_ / "config/default.yml"};
};

TEST_F(ConfigTest, HttpPort) {
    // A port that is missing, out of range or not a whole number gives 8523 instead of an error.
    // The edges are 1 and 65535, so 0 and 65536 both fall back. Quotes do not matter, and a value
    // of twenty digits, too large for 64 bits, also gives the default.
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"agent_id: a\n", 8523},     {"http_port: 0\n", 8523},        {"http_port: 65536\n", 8523},
        {"http_port: -1\n", 8523},   {"http_port: eighty\n", 8523},   {"http_port: 65535\n", 65535},
        {"http_port: 1\n", 1},       {"http_port: \"8080\"\n", 8080}, {"http_port: 80.5\n", 8523},
        {"http_port: [80]\n", 8523}, {"http_port:\n", 8523},          {"http_port: 99999999999999999999\n", 8523},
    };
    for (const auto& [yaml, port] : cases) {
        write(yaml);
        EXPECT_EQ(config_.load().get_http_port(), port) << yaml;
    }
}

TEST_F(ConfigTest, ValuesAndDefaults) {
    write("agent_id: id-1\nagent_secret: 12345\nhttp_port: 9000\napi_base_url: https://127.0.0.1:4443\n");
    const auto c = config_.load();
    EXPECT_EQ(c.get_agent_id(), "id-1");
    EXPECT_EQ(c.get_agent_secret(), "12345");  // a number is read as its text
    EXPECT_EQ(c.get_device_name(), std::nullopt);
    EXPECT_EQ(c.api_base_url(), "https://127.0.0.1:4443");
    EXPECT_EQ(c.docker_hub_server_address(), "https://index.docker.io/v1/");
    // These three defaults must only be non-empty; their text is not fixed here.
    EXPECT_FALSE(c.queue_consumer_base_url().empty());
    EXPECT_FALSE(c.queue_producer_base_url().empty());
    EXPECT_FALSE(c.update_service_base_url().empty());
}

// An empty document counts as a map without keys, unlike the top-level list in FatalCases, which
// is refused as malformed.
TEST_F(ConfigTest, AnEmptyFileLoadsWithNoKeys) {
    write("");
    EXPECT_EQ(config_.load().get_http_port(), 8523);
}

using ConfigDeathTest = ConfigTest;

// load() itself fails for an absent file, broken YAML or a top level that is not a map. An absent
// key is fatal only once its getter is called, so the later rows load successfully first. A map
// where the agent ID belongs counts as an absent key.
TEST_F(ConfigDeathTest, FatalCases) {
    const std::string e7 = "Error: QRV-E10007 - The configuration YAML file is malformed or missing.";
    struct Row {
        const char* yaml;  // nullptr: no file
        std::function<void()> op;
        std::string line;
    };
    const Row rows[] = {
        {nullptr, [this] { config_.load(); }, e7},
        {"agent_id: [unclosed\n", [this] { config_.load(); }, e7},
        {"- a list\n- not a map\n", [this] { config_.load(); }, e7},
        {"agent_secret: s\n", [this] { config_.load().get_agent_id(); },
         "Error: QRV-E10008 - The configuration YAML file is missing the agent ID key."},
        {"agent_id: a\n", [this] { config_.load().get_agent_secret(); },
         "Error: QRV-E10009 - The configuration YAML file is missing the Agent secret key."},
        {"agent_id: {nested: map}\nagent_secret: s\n", [this] { config_.load().get_agent_id(); },
         "Error: QRV-E10008 - The configuration YAML file is missing the agent ID key."},
    };
    for (const auto& r : rows) {
        // Every row starts without a file, so the nullptr row meets none wherever it stands in the
        // table.
        std::filesystem::remove(dir_ / "config/default.yml");
        if (r.yaml) write(r.yaml);
        EXPECT_EXIT(r.op(), testing::ExitedWithCode(1), testing::HasSubstr("[Quorvan Agent] ERROR: " + r.line + "\n"))
            << (r.yaml ? r.yaml : "(none)");
    }
}

TEST_F(ConfigDeathTest, NestingWithoutEndIsMalformedRatherThanACrash) {
    // The reader gives up at its own depth bound before the stack does.
    for (const std::string& deep : {std::string(100'000, '['), std::string(100'000, '{')}) {
        // Both required keys are present, so only the nesting can cause the failure. A stack
        // overflow would end the child by a signal, which ExitedWithCode(1) does not accept.
        write("agent_id: a\nagent_secret: s\nextra: " + deep + "\n");
        EXPECT_EXIT(config_.load(), testing::ExitedWithCode(1), "QRV-E10007") << deep.front();
    }
}

TEST_F(ConfigDeathTest, DeletedFileEndsTheNextOperation) {
    write("agent_id: a\nagent_secret: s\n");
    (void)config_.load();
    std::filesystem::remove(dir_ / "config/default.yml");
    // The earlier successful load leaves nothing to fall back on: each load() depends on the file
    // as it is now.
    EXPECT_EXIT(config_.load(), testing::ExitedWithCode(1), "QRV-E10007");
}

TEST_F(ConfigTest, SetDeviceNameKeepsEveryKeyAndIsPrivate) {
    write("# a comment\nagent_id: id-1\nagent_secret: secret\nhttp_port: 9000\nextra:\n  nested: [1, 2]\n");
    ::chmod((dir_ / "config/default.yml").c_str(), 0644);
    config_.load().set_device_name("null");
    const auto c = config_.load();
    EXPECT_EQ(c.get_agent_id(), "id-1");
    EXPECT_EQ(c.get_agent_secret(), "secret");
    EXPECT_EQ(c.get_http_port(), 9000);
    EXPECT_EQ(c.get_device_name(), "null");  // quoted, so not read back as YAML null
    EXPECT_NE(file().find("nested"), std::string::npos);
    // The rewrite puts out the parsed data, so an unknown key such as extra survives while
    // comments are lost.
    EXPECT_EQ(file().find("# a comment"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config/default.yml").c_str(), &st), 0);
    // The file began as 0644; the rewrite must narrow it to its owner, since it holds the agent
    // secret.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_ / "config")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, NoiseKeypairReplacesThePreviousPair) {
    write("agent_id: a\nagent_secret: s\n");
    // False means success: the result converts to true when it carries an error.
    EXPECT_FALSE(config_.load().set_noise_keypair("0011", "2233"));
    EXPECT_FALSE(config_.load().set_noise_keypair("4455", "6677"));
    const auto c = config_.load();
    EXPECT_EQ(c.get_string("noise_private_key"), "4455");
    EXPECT_EQ(c.get_string("noise_public_key"), "6677");
    EXPECT_EQ(c.get_agent_id(), "a");
}

TEST_F(ConfigTest, NoiseKeypairReportsAFailedWrite) {
    write("agent_id: a\n");
    // Loaded before the rename, because load() would end the process once the file is gone. The
    // setter reports the same condition to its caller instead.
    const auto c = config_.load();
    // The file cannot be rewritten while its directory is missing.
    std::filesystem::rename(dir_ / "config", dir_ / "away");
    EXPECT_TRUE(c.set_noise_keypair("00", "11"));
}

TEST_F(ConfigTest, RewriteFromAStaleValueKeepsLaterChanges) {
    write("agent_id: a\nagent_secret: s\n");
    // This value knows no device name. Its setter must therefore start from the file's current
    // content, or writing back its own copy would drop "edge-7".
    const auto stale = config_.load();
    config_.load().set_device_name("edge-7");
    EXPECT_FALSE(stale.set_noise_keypair("aa", "bb"));
    const auto c = config_.load();
    EXPECT_EQ(c.get_device_name(), "edge-7");
    EXPECT_EQ(c.get_string("noise_public_key"), "bb");
}

// Each source reads and rewrites its own file: a write through one leaves a
// second configuration alone.
TEST_F(ConfigTest, AValueIsWrittenBackToTheFileOfItsSource) {
    write("agent_id: a\nagent_secret: s\n");
    const std::string other_text = "agent_id: b\nagent_secret: t\n";
    const ConfigSource other(dir_.write("other/default.yml", other_text));
    config_.load().set_device_name("edge-7");
    EXPECT_FALSE(config_.load().set_noise_keypair("aa", "bb"));
    EXPECT_EQ(config_.load().get_device_name(), "edge-7");
    // The whole text is compared, so even a rewrite that kept the same values in another layout
    // would show.
    EXPECT_EQ(test::read_file(other.path()), other_text);

    other.load().set_device_name("edge-8");
    EXPECT_EQ(other.load().get_device_name(), "edge-8");
    EXPECT_EQ(other.load().get_agent_id(), "b");
    EXPECT_EQ(config_.load().get_device_name(), "edge-7");
}

TEST_F(ConfigTest, ConcurrentLoadsDuringRewritesNeverFailAndNoUpdateIsLost) {
    write("agent_id: a\nagent_secret: s\nkeep_me: 1\n");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> loads{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // A load that met a half-written file would end the process.
                EXPECT_EQ(config_.load().get_agent_id(), "a");
                ++loads;
            }
        });
    }
    // The two writers change different keys of one file. If their read and write steps could
    // interleave, one would put back an old value of the other's key, and the final checks for
    // name-99 and priv-99 could fail.
    std::thread names([this] {
        for (int i = 0; i < 100; ++i) config_.load().set_device_name("name-" + std::to_string(i));
    });
    std::thread keys([this] {
        for (int i = 0; i < 100; ++i) {
            EXPECT_FALSE(config_.load().set_noise_keypair("priv-" + std::to_string(i), "pub-" + std::to_string(i)));
        }
    });
    names.join();
    keys.join();
    // Set only after both writers are done, so the readers keep loading throughout the rewrites.
    stop = true;
    for (auto& t : readers) t.join();
    const auto c = config_.load();
    EXPECT_EQ(c.get_device_name(), "name-99");
    EXPECT_EQ(c.get_string("noise_private_key"), "priv-99");
    EXPECT_EQ(c.get_string("keep_me"), "1");
    // Guards against a run in which no reader got to load, which would prove nothing.
    EXPECT_GT(loads.load(), 0);
}

}  // namespace
}  // namespace velmora::parts::config
