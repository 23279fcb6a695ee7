/*
 * Checks the JSON record that keeps a log position per program and a flag to refresh tailing, from
 * its exact text and file modes to parsing, concurrent changes and failed writes. The fixture
 * points the process-wide settings at a temporary directory, so that loads, saves and updates all
 * work on files there. Tests then read the files back raw or load them again. The umask and the
 * settings belong to the whole process, so they are put back after each test.
 */
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/settings.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace velmora::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using ::testing::Contains;

// The record directory is only named here, not created, so a test's first write also has to make
// it and its parent.
class LogPositionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed umask keeps the mode checks independent of the caller's. 022 takes nothing away
        // from 0750 or 0640, but it would turn 0666 into 0644.
        old_mask_ = ::umask(022);
        dir_ = tmp_ / "programs" / "log_positions";
        ::velmora::parts::settings::update([&](auto& record) { record.log_positions_dir = dir_; });
    }
    void TearDown() override {
        ::umask(old_mask_);
        ::velmora::parts::settings::reset();
    }

    static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

    test::TempDir tmp_;
    fs::path dir_;
    mode_t old_mask_ = 0;
};

TEST_F(LogPositionsTest, SavesTheFileByteForByteWithItsModes) {
    LogPositions p;
    p.set_position("prog-1", "1234");
    p.refresh_tailing = true;
    ASSERT_TRUE(p.save("prog-1"));
    EXPECT_EQ(read_file(dir_ / "prog-1.json"),
              R"({"last_position":{"prog-1":{"timestamp":"1234"}},"refresh_tailing":true})");
    EXPECT_EQ(mode(dir_), fs::perms(0750));
    EXPECT_EQ(mode(dir_ / "prog-1.json"), fs::perms(0640));

    // A file of another mode gets 0640 again, and a removed directory is made again.
    fs::permissions(dir_ / "prog-1.json", fs::perms(0666));
    ASSERT_TRUE(p.save("prog-1"));
    EXPECT_EQ(mode(dir_ / "prog-1.json"), fs::perms(0640));
    fs::remove_all(dir_);
    // This record is empty, so the new file must hold none of the entries saved before.
    ASSERT_TRUE(LogPositions{}.save("prog-1"));
    EXPECT_EQ(mode(dir_), fs::perms(0750));
    EXPECT_EQ(read_file(dir_ / "prog-1.json"), R"({"last_position":{},"refresh_tailing":false})");
}

// Loading has a side effect: it writes the empty record to disk, with the usual mode, as well as
// returning it.
TEST_F(LogPositionsTest, LoadingAMissingFileCreatesTheEmptyRecord) {
    const auto p = LogPositions::load("prog-2");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, LogPositions{});
    EXPECT_EQ(read_file(dir_ / "prog-2.json"), R"({"last_position":{},"refresh_tailing":false})");
    EXPECT_EQ(mode(dir_ / "prog-2.json"), fs::perms(0640));
}

TEST_F(LogPositionsTest, ReadsOnlyWellFormedFiles) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Both top-level keys are required and must have the right type, and a timestamp must be a
    // string. Unknown keys are accepted at both levels, while text after the object is refused.
    const Case cases[] = {
        {R"({"last_position":{"a1":{"timestamp":"5"}},"refresh_tailing":true})", true},
        {" {\"refresh_tailing\":false,\"last_position\":{},\"extra\":1}\n", true},
        {R"({"last_position":{"a1":{"timestamp":"5","more":2}},"refresh_tailing":false})", true},
        {R"({"last_position":{}})", false},
        {R"({"refresh_tailing":false})", false},
        {R"({"last_position":{"a1":{}},"refresh_tailing":false})", false},
        {R"({"last_position":{"a1":{"timestamp":5}},"refresh_tailing":false})", false},
        {R"({"last_position":{},"refresh_tailing":"no"})", false},
        {R"({"last_position":{},"refresh_tailing":false} x)", false},
        {R"([])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LogPositions::from_json_text(c.text).has_value(), c.ok) << c.text;
    const auto read = LogPositions::from_json_text(cases[0].text);
    EXPECT_EQ(read->get_timestamp("a1"), "5");
    EXPECT_TRUE(read->refresh_tailing);
}

TEST_F(LogPositionsTest, UpdateStoresTheLineTimeLessSixtySeconds) {
    struct Case {
        const char* timestamp;
        const char* stored;
    };
    // The first line is 60,000,000 microseconds after the epoch, which less sixty seconds gives 0;
    // the epoch itself therefore goes negative. The last case is 04:21:26 in UTC, the same instant
    // as the one before it to the microsecond.
    const Case cases[] = {
        {"1970-01-01T00:01:00Z", "0"},
        {"1970-01-01T00:00:00Z", "-60000000"},
        // Sub-microsecond digits are dropped.
        {"2026-12-17T04:21:26.451404484Z", "1797481226451404"},
        {"2026-12-17T06:21:26.451404999+02:00", "1797481226451404"},
    };
    for (const auto& c : cases) {
        LogPositions before;
        // Starts as true so that the check at the end shows the update clearing it.
        before.refresh_tailing = true;
        before.set_position("other", "77");  // other entries are kept
        ASSERT_TRUE(before.save("prog-3"));
        test::run_async(update_log_position("prog-3", c.timestamp));
        const auto after = LogPositions::load("prog-3");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->get_timestamp("prog-3"), c.stored) << c.timestamp;
        EXPECT_EQ(after->get_timestamp("other"), "77");
        EXPECT_FALSE(after->refresh_tailing);
    }
}

// The time is parsed before anything is changed, so a bad one must leave both the position and the
// set flag as they were.
TEST_F(LogPositionsTest, UpdateLeavesTheFileAloneForABadTimestamp) {
    test::LogCapture logs;
    LogPositions before;
    before.set_position("prog-4", "42");
    before.refresh_tailing = true;
    ASSERT_TRUE(before.save("prog-4"));
    test::run_async(update_log_position("prog-4", "yesterday"));
    EXPECT_THAT(logs.lines(), Contains("DEBUG: Failed to parse log timestamp: yesterday"));
    EXPECT_EQ(*LogPositions::load("prog-4"), before);
}

// Loading reports a corrupt file as an error, but an update starts over from an empty record.
// 00:02:00 is 120 seconds, less sixty gives the 60000000 stored.
TEST_F(LogPositionsTest, ACorruptFileCountsAsEmptyAndIsRewritten) {
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "prog-5.json") << "{\"last_position\":"; }
    EXPECT_FALSE(LogPositions::load("prog-5"));
    test::run_async(update_log_position("prog-5", "1970-01-01T00:02:00Z"));
    EXPECT_EQ(read_file(dir_ / "prog-5.json"),
              R"({"last_position":{"prog-5":{"timestamp":"60000000"}},"refresh_tailing":false})");
}

TEST_F(LogPositionsTest, RefusesIdsThatAreNotContainerNames) {
    test::LogCapture logs;
    // An id becomes part of a file name, so "../escape" would land one level above the record
    // directory. The accepted ids below show the rule: at least two characters, the first a letter
    // or digit, with dots, dashes and underscores allowed after it.
    for (const char* id : {"", "a", "../escape", "a/b", "-dash", ".hidden", "_under", "sp ace", "new\nline"}) {
        EXPECT_FALSE(LogPositions::load(id)) << id;
        EXPECT_FALSE(LogPositions{}.save(id)) << id;
        test::run_async(update_log_position(id, "1970-01-01T00:02:00Z"));
    }
    EXPECT_FALSE(fs::exists(tmp_ / "programs" / "escape.json"));
    // The directory may or may not have been made along the way; what counts is that no file is in
    // it.
    EXPECT_TRUE(!fs::exists(dir_) || fs::is_empty(dir_));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("DEBUG: Error saving log positions for program ../escape: "));
    for (const char* id : {"ab", "A-1", "prog_2.x", "0abc"}) EXPECT_TRUE(LogPositions{}.save(id)) << id;
}

TEST_F(LogPositionsTest, WriteErrorsAreReturned) {
    // The file's name taken by a directory: it cannot be opened.
    fs::create_directories(dir_ / "prog-6.json");
    EXPECT_FALSE(LogPositions{}.save("prog-6"));

    // A write cut short by the file size limit is an error, not a success.
    LogPositions big;
    big.set_position("prog-7", std::string(100, '1'));
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The record
    // holds a position of 100 digits and cannot fit in 16 bytes.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = big.save("prog-7");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // Checked only after the limit and the handler are back, since a failed assertion returns at
    // once and would leave both in place for later tests.
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message, ::testing::HasSubstr("Cannot write"));
}

TEST_F(LogPositionsTest, ConcurrentChangesAreNeverLostAndReadersNeverMeetAPartialFile) {
    // Each change adds one to the position: a lost update would show as a
    // smaller total.
    ASSERT_TRUE(change_log_positions("prog-8", [](LogPositions& r) { r.set_position("prog-8", "0"); }));
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0};
    // Reads the raw file, not through load, so a half-written state would be seen as it is. The
    // record was written above, so even the first read must find a whole file.
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(dir_ / "prog-8.json");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!LogPositions::from_json_text(text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(change_log_positions("prog-8", [](LogPositions& r) {
                    // Reading and adding happen inside the callback, so the total is right only if
                    // change_log_positions keeps other writers out from load to save.
                    r.set_position("prog-8", std::to_string(*r.get_position_micros("prog-8") + 1));
                    r.refresh_tailing = !r.refresh_tailing;
                }));
        });
    for (auto& w : writers) w.join();
    // Cleared only once all writers are done, so the reader can overlap every change.
    writing = false;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    // Four threads with 50 changes each make 200. The flag is flipped 200 times, an even number,
    // so it ends as false.
    EXPECT_EQ(read_file(dir_ / "prog-8.json"),
              R"({"last_position":{"prog-8":{"timestamp":"200"}},"refresh_tailing":false})");
    EXPECT_EQ(LogPositions::load("prog-8")->get_timestamp("prog-8"), "200");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsTest, AChangeThatKeepsTheRecordWritesNothing) {
    const fs::path file = dir_ / "prog-9.json";
    // The inode tells whether the file was replaced, even by one with the same text. 0 stands for
    // a file that is not there.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const auto clear = [](LogPositions& r) { r.refresh_tailing = false; };
    // A missing file is written even when the change changes nothing.
    ASSERT_TRUE(change_log_positions("prog-9", clear));
    EXPECT_EQ(read_file(file), R"({"last_position":{},"refresh_tailing":false})");
    const auto first = inode();
    ASSERT_TRUE(change_log_positions("prog-9", clear));
    EXPECT_EQ(inode(), first);
    // A change is written as a new file of mode 0640.
    ASSERT_TRUE(change_log_positions("prog-9", [](LogPositions& r) { r.refresh_tailing = true; }));
    // The old file still exists while the new one is written, so the two cannot share an inode.
    EXPECT_NE(inode(), first);
    EXPECT_EQ(mode(file), fs::perms(0640));
    EXPECT_EQ(read_file(file), R"({"last_position":{},"refresh_tailing":true})");
    // A write that fails leaves the old file as it was.
    fs::permissions(dir_, fs::perms(0550));
    // Without write permission on the directory no new file can be made in it. Root is not held
    // back by that, so the check runs only where writing is really refused.
    if (::access(dir_.c_str(), W_OK) != 0) {  // (root may write anyway)
        EXPECT_FALSE(change_log_positions("prog-9", clear));
        EXPECT_EQ(read_file(file), R"({"last_position":{},"refresh_tailing":true})");
    }
    // Write permission is given back so that the temporary directory can be cleared.
    fs::permissions(dir_, fs::perms(0750));
}

TEST_F(LogPositionsTest, StoredPositionsAsMicroseconds) {
    LogPositions p;
    EXPECT_EQ(p.get_position_micros("x1"), std::nullopt);
    // A missing entry gives nullopt, but an entry that is not a whole number gives 0. That
    // includes the last case, which is too large for 64 bits.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"123", 123}, {"-5", -5}, {"+7", 7}, {"abc", 0}, {"", 0}, {"1.5", 0}, {"+-3", 0}, {"99999999999999999999", 0}};
    for (const auto& [text, micros] : cases) {
        p.set_position("x1", text);
        EXPECT_EQ(p.get_position_micros("x1"), micros) << text;
    }
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs
