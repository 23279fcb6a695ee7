/*
 * Drives the header logo store on a real temporary directory, where the image lies beside
 * `assets.json`, the manifest that describes it. Uploads arrive as temporary files owned by a
 * `TempPath`, are renamed into place and recorded in the manifest; loading and removal start from
 * that record. Most tests share a fixture that points QUORVAN_ASSETS_DIR at its own directory,
 * then compare files, manifest and log lines after each step. Failures are provoked with
 * directories, links or files placed in the way. The last tests cover reading an upload body in
 * chunks and the debug text of errors.
 */
#include "parts/assets/store.hpp"

#include "parts/assets/upload_body.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

namespace velmora::parts::assets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The upload time is fixed so that entries can be compared whole and the manifest text matched
// exactly.
AssetEntry entry_of(std::string ext, std::string mime, std::string sha, std::uint64_t bytes) {
    return AssetEntry{std::move(ext), std::move(mime), std::move(sha), bytes, "2026-03-01T08:15:02.5+00:00"};
}
// The hash is only a filler of 64 characters. The store takes an entry as given: one test stores
// the three bytes "old" under this entry, which says 4.
AssetEntry png_entry(std::string sha = std::string(64, 'a')) { return entry_of("png", "image/png", std::move(sha), 4); }

class AssetStore : public ::testing::Test {
protected:
    // The asset directory sits one level below the temporary root, which leaves room for files
    // outside it that the store must not touch.
    fs::path dir() const { return tmp_.path() / "assets"; }
    // Dot files are listed too, so an exact match on this list also proves that no temporary file
    // was left behind.
    std::vector<std::string> files() const { return test::entry_names(dir()); }
    // An upload's finished temporary file.
    TempPath upload(std::string_view content) {
        // The file is created inside the asset directory, where the store's own temporary names
        // point, so the later rename stays on one file system. The returned `TempPath` owns the
        // file and deletes it unless it is disarmed.
        TempPath temp(temp_upload_path());
        // `write` takes a path relative to the temporary root, while `temp` holds a full one.
        tmp_.write(fs::relative(temp.path(), tmp_.path()).string(), content);
        return temp;
    }
    Result<AssetEntry, UploadError> store(std::string_view content, AssetEntry entry) {
        return run_async(store_header_logo(upload(content), std::move(entry)));
    }
    // Gives nothing when no logo can be loaded. Otherwise the buffer is sized from the opened
    // file, and a single read from offset 0 must fill it.
    std::optional<std::string> download() {
        auto stored = run_async(load_header_logo());
        if (!stored) return std::nullopt;
        std::string out(stored->size, '\0');
        const auto got = read_at(stored->file, out.data(), out.size(), 0);
        EXPECT_TRUE(got && *got == out.size());
        return out;
    }

    test::TempDir tmp_;
    // Declared after `tmp_`, whose path it needs, and so undone before it.
    test::ScopedEnv env_{"QUORVAN_ASSETS_DIR", (tmp_.path() / "assets").c_str()};
    // Present only to create the directory while the fixture is being built; its value is not
    // read.
    bool made_ = fs::create_directories(dir());
};

// Uses no fixture, since it sets the variable itself. An unset and an empty variable both fall
// back to the default directory, and the inner blocks end each setting before the next one starts.
TEST(AssetPaths, FollowTheEnvironmentAtEachCall) {
    {
        test::ScopedEnv unset("QUORVAN_ASSETS_DIR", nullptr);
        EXPECT_EQ(assets_dir(), "/opt/quorvan/assets");
    }
    {
        test::ScopedEnv empty("QUORVAN_ASSETS_DIR", "");
        EXPECT_EQ(assets_dir(), "/opt/quorvan/assets");
    }
    test::ScopedEnv relative("QUORVAN_ASSETS_DIR", "rel/dir");
    EXPECT_EQ(asset_path("header-logo", "webp"), "rel/dir/header-logo.webp");
    EXPECT_EQ(manifest_path(), "rel/dir/assets.json");
    // Two calls in one process must differ, so the process id in the name is followed by a part
    // that changes with each call.
    const auto a = temp_upload_path(), b = temp_upload_path();
    EXPECT_NE(a, b);
    EXPECT_THAT(a.string(), ::testing::StartsWith("rel/dir/.upload." + std::to_string(::getpid()) + "."));
}

TEST(Manifest, IsWrittenPrettyWithTheEntrysKeyOrder) {
    EXPECT_EQ(serialize_manifest({}), "{}");
    EXPECT_EQ(serialize_manifest({{"header-logo", entry_of("png", "image/png", "ab", 7)}}),
              "{\n  \"header-logo\": {\n    \"ext\": \"png\",\n    \"mime\": \"image/png\",\n    \"sha256\": \"ab\",\n"
              "    \"bytes\": 7,\n    \"uploaded_at\": \"2026-03-01T08:15:02.5+00:00\"\n  }\n}");
}

TEST(Manifest, ReadsEntriesStrictlyAndKeepsTheLastOfARepeatedName) {
    // The unknown key `extra` is accepted and dropped. Repetition is judged by level: a repeated
    // name in the manifest keeps the last entry, while a repeated key inside an entry is an error.
    const std::string one = R"({"ext":"png","mime":"image/png","sha256":"s","bytes":1,"uploaded_at":"t","extra":[1]})";
    const std::string two = R"({"ext":"jpg","mime":"image/jpeg","sha256":"s2","bytes":2,"uploaded_at":"t2"})";
    auto read = parse_manifest("{\"header-logo\":" + one + ",\"header-logo\":" + two + ",\"other\":" + one + "}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at("header-logo"), (AssetEntry{"jpg", "image/jpeg", "s2", 2, "t2"}));

    struct Bad {
        std::string text;
        std::string error;
    };
    // Each row must fail the whole manifest with a message that names the cause. The byte count
    // has to be a whole number of zero or more, so both -1 and 1.5 are refused.
    for (const auto& bad : std::vector<Bad>{
             {"[]", "expected an object, found array"},
             {R"({"a":{"ext":"png","ext":"png","mime":"m","sha256":"s","bytes":1,"uploaded_at":"t"}})",
              "duplicate key \"ext\""},
             {R"({"a":{"ext":"png","mime":"m","sha256":"s","uploaded_at":"t"}})", "missing key \"bytes\""},
             {R"({"a":{"ext":"png","mime":"m","sha256":"s","bytes":-1,"uploaded_at":"t"}})", "\"bytes\""},
             {R"({"a":{"ext":"png","mime":"m","sha256":"s","bytes":1.5,"uploaded_at":"t"}})", "\"bytes\""},
             {R"({"a":"png"})", "\"a\""},
             {"not json", "invalid JSON"},
         }) {
        auto r = parse_manifest(bad.text);
        ASSERT_FALSE(r) << bad.text;
        EXPECT_THAT(r.error().message, HasSubstr(bad.error)) << bad.text;
    }
}

TEST_F(AssetStore, StoringAnotherKindReplacesTheOldFile) {
    ASSERT_TRUE(store("png!", png_entry()));
    EXPECT_EQ(download(), "png!");
    const auto webp = entry_of("webp", "image/webp", std::string(64, 'b'), 5);
    // Capturing starts after the first store, so only the line for the second is seen.
    test::LogCapture logs;
    const auto stored = store("webp!", webp);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, webp);
    // The PNG must be gone: the file name carries the extension, so a new kind does not overwrite
    // the old file by itself.
    EXPECT_THAT(files(), ElementsAre("assets.json", "header-logo.webp"));
    EXPECT_EQ(run_async(read_manifest()).at("header-logo"), webp);
    EXPECT_EQ(download(), "webp!");
    EXPECT_THAT(logs.lines(), ElementsAre("INFO: Stored header logo: 5 bytes, image/webp, sha256=" + webp.sha256));

    // The same kind twice: one file, the last record.
    ASSERT_TRUE(store("webp2", entry_of("webp", "image/webp", std::string(64, 'c'), 5)));
    EXPECT_THAT(files(), ElementsAre("assets.json", "header-logo.webp"));
    EXPECT_EQ(run_async(read_manifest()).at("header-logo").sha256, std::string(64, 'c'));
}

TEST_F(AssetStore, OtherNamesOfTheManifestAreCarriedAlong) {
    // A store or removal changes the `header-logo` entry and writes the rest of the manifest back,
    // so `banner` must survive both.
    tmp_.write("assets/assets.json",
               R"({"banner":{"ext":"png","mime":"image/png","sha256":"x","bytes":3,"uploaded_at":"t"}})");
    ASSERT_TRUE(store("png!", png_entry()));
    const auto manifest = run_async(read_manifest());
    EXPECT_EQ(manifest.size(), 2u);
    EXPECT_EQ(manifest.at("banner").sha256, "x");
    ASSERT_TRUE(run_async(remove_header_logo()));
    EXPECT_EQ(run_async(read_manifest()).size(), 1u);
}

TEST_F(AssetStore, AFailedRenameChangesNothingAndDeletesTheUpload) {
    ASSERT_TRUE(store("old", png_entry()));
    // A directory in the way of the new kind's file.
    fs::create_directories(dir() / "header-logo.jpg" / "occupied");
    auto temp = upload("new");
    // Copied before `temp` is moved into the store, because the error text and the deletion are
    // checked against it afterwards.
    const auto temp_path = temp.path();
    const auto stored = run_async(store_header_logo(std::move(temp), entry_of("jpg", "image/jpeg", "j", 3)));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, UploadError::Kind::Io);
    EXPECT_THAT(stored.error().text, HasSubstr("rename \"" + temp_path.string() + "\": "));
    EXPECT_FALSE(fs::exists(temp_path));
    // The old logo still loads, so the manifest was not switched to the new kind before the rename
    // had succeeded.
    EXPECT_EQ(download(), "old");
}

TEST_F(AssetStore, RemovalClearsTheEntryAndTheFile) {
    test::LogCapture logs;
    // With nothing stored, removal succeeds with the value false and does not create a manifest.
    // After a real removal the manifest stays behind as an empty object.
    EXPECT_EQ(run_async(remove_header_logo()).value(), false);
    EXPECT_FALSE(fs::exists(dir() / "assets.json"));

    ASSERT_TRUE(store("png!", png_entry()));
    logs.clear();
    EXPECT_EQ(run_async(remove_header_logo()).value(), true);
    EXPECT_THAT(logs.lines(), ElementsAre("INFO: Removed the stored header logo."));
    EXPECT_EQ(read_file(dir() / "assets.json"), "{}");
    EXPECT_THAT(files(), ElementsAre("assets.json"));
    EXPECT_EQ(run_async(remove_header_logo()).value(), false);
    EXPECT_EQ(download(), std::nullopt);
}

TEST_F(AssetStore, AnUnreadableManifestCountsAsEmpty) {
    tmp_.write("assets/assets.json", "not json");
    test::LogCapture logs;
    EXPECT_EQ(download(), std::nullopt);
    // The position counts from 1: `n` could begin `null`, and the `o` at byte 2 cannot continue
    // it.
    EXPECT_THAT(logs.lines(),
                ElementsAre("WARN: assets.json is unreadable (invalid JSON at byte 2); treating as empty."));
    // Storing over the unreadable manifest replaces it with a new one that holds just this entry.
    ASSERT_TRUE(store("png!", png_entry()));
    const auto manifest = run_async(read_manifest());
    EXPECT_EQ(manifest.size(), 1u);
    EXPECT_TRUE(manifest.contains("header-logo"));
}

TEST_F(AssetStore, DownloadRefusesOtherKindsMissingFilesAndOversizedFiles) {
    struct Case {
        std::string name;
        std::string ext;
        std::uint64_t file_size;  // 0: no file
        std::string line;
    };
    const auto dir_text = dir().string();
    // The gif case does have a file on disk, so its refusal comes from the extension and not from
    // a failed open. The last case is one byte over the cap of 10485760.
    const std::vector<Case> cases = {
        {"gif", "gif", 10, "ERROR: assets.json names an unsupported extension \"gif\"; refusing to serve it."},
        {"missing file", "png", 0,
         "WARN: Manifest lists a header logo but \"" + dir_text +
             "/header-logo.png\" is unreadable: No such file or directory"},
        {"over the cap", "webp", kMaxImageBytes + 1,
         "ERROR: Stored header logo \"" + dir_text +
             "/header-logo.webp\" is 10485761 bytes, over the 10485760 byte cap; refusing to serve it."},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty directory, or the file of an earlier case could hide a
        // missing one.
        fs::remove_all(dir());
        fs::create_directories(dir());
        tmp_.write("assets/assets.json",
                   serialize_manifest({{"header-logo", entry_of(c.ext, "image/x", "s", c.file_size)}}));
        if (c.file_size > 0) tmp_.write("assets/header-logo." + c.ext, std::string(c.file_size, 'x'));
        test::LogCapture logs;
        EXPECT_EQ(run_async(load_header_logo()), std::nullopt) << c.name;
        EXPECT_THAT(logs.lines(), ElementsAre(c.line)) << c.name;
    }
    // The cap itself is served.
    tmp_.write("assets/assets.json", serialize_manifest({{"header-logo", entry_of("webp", "image/webp", "s", 1)}}));
    // The entry claims one byte, yet the full cap is expected as the size: size and limit follow
    // the file, not the manifest.
    tmp_.write("assets/header-logo.webp", std::string(kMaxImageBytes, 'x'));
    EXPECT_EQ(run_async(load_header_logo())->size, kMaxImageBytes);
}

TEST_F(AssetStore, RemovalDeletesOnlyFilesOfAPlainExtension) {
    tmp_.write("assets/assets.json", serialize_manifest({{"header-logo", entry_of("gif", "image/gif", "s", 1)}}));
    tmp_.write("assets/header-logo.gif", "g");
    // Removal accepts an extension that loading refuses, so a gif entry can still be cleared
    // together with its file.
    EXPECT_EQ(run_async(remove_header_logo()).value(), true);
    EXPECT_FALSE(fs::exists(dir() / "header-logo.gif"));

    // An extension that climbs out of the directory names nothing to delete.
    tmp_.write("victim.txt", "keep me");
    // Joined as text, the name would be `assets/header-logo.x/../../victim.txt`, which leads up to
    // `victim.txt` beside the asset directory. The entry is still dropped and the call returns
    // true; the file is left alone and the log says so.
    tmp_.write("assets/assets.json",
               serialize_manifest({{"header-logo", entry_of("x/../../victim.txt", "image/png", "s", 1)}}));
    test::LogCapture logs;
    EXPECT_EQ(run_async(remove_header_logo()).value(), true);
    EXPECT_EQ(read_file(tmp_.path() / "victim.txt"), "keep me");
    EXPECT_THAT(logs.text(), HasSubstr("could not unlink"));
}

TEST_F(AssetStore, AtomicWriteNeverWritesThroughAPlantedLink) {
    tmp_.write("target.txt", "untouched");
    // `assets.tmp` is the fixed name under which the manifest is written before it is renamed, so
    // something may already be there. The link itself must go, while the file it points to keeps
    // its text.
    fs::create_symlink(tmp_.path() / "target.txt", dir() / "assets.tmp");
    ASSERT_TRUE(run_async(atomic_write(dir() / "assets.json", "{}")));
    EXPECT_EQ(read_file(tmp_.path() / "target.txt"), "untouched");
    EXPECT_EQ(read_file(dir() / "assets.json"), "{}");
    EXPECT_THAT(files(), ElementsAre("assets.json"));
}

TEST_F(AssetStore, AFailedManifestWriteIsAnIoErrorAndKeepsTheImage) {
    ASSERT_TRUE(store("png!", png_entry()));
    // A directory where the manifest's temporary file goes.
    fs::create_directories(dir() / "assets.tmp" / "in-the-way");
    const auto removed = run_async(remove_header_logo());
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().debug(), HasSubstr("Io(\"create \\\"" + dir().string() + "/assets.tmp\\\": "));
    // The image survives because the manifest is written first and the file is deleted after that.
    // In the other order a failed write would leave an entry without its image.
    EXPECT_TRUE(fs::exists(dir() / "header-logo.png"));
}

TEST_F(AssetStore, TempPathDeletesItsFileUnlessDisarmed) {
    fs::path kept;
    {
        auto armed = upload("a");
        // The path is copied out because `armed` deletes its file at the end of this block.
        kept = armed.path();
    }
    EXPECT_FALSE(fs::exists(kept));
    auto disarmed = upload("b");
    // Disarming hands the path over and ends the ownership. From then on both `path` and a second
    // `disarm` throw.
    kept = disarmed.disarm();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_THROW((void)disarmed.path(), std::logic_error);
    try {
        (void)disarmed.disarm();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "temp path used after disarm");
    }
}

TEST_F(AssetStore, StartUpSweepDeletesLeftoverUploadsOnly) {
    // The sweep goes by the prefix `.upload.` with its final dot, so `.uploadX` stays. Neither the
    // age nor the process id matters: this file was only just written.
    tmp_.write("assets/.upload.1.0", "x");
    tmp_.write("assets/.uploadX", "y");
    tmp_.write("assets/header-logo.png", "z");
    test::LogCapture logs;
    EXPECT_TRUE(run_async(ensure_assets_dir()));
    run_async(sweep_stale_uploads());
    EXPECT_THAT(files(), ElementsAre(".uploadX", "header-logo.png"));
    EXPECT_THAT(logs.lines(), ElementsAre("INFO: Cleared 1 stale upload temp file(s) from " + dir().string() + "."));
    logs.clear();
    run_async(sweep_stale_uploads());
    // A sweep that finds nothing logs nothing.
    EXPECT_THAT(logs.lines(), ElementsAre());
}

TEST_F(AssetStore, ADirectoryThatCannotBeMadeIsReported) {
    // A plain file as the parent makes creating the directory fail whatever rights the test runs
    // with. Both calls only warn, and the system's own reason at the end is not compared.
    tmp_.write("file", "in the way");
    test::ScopedEnv blocked("QUORVAN_ASSETS_DIR", (tmp_.path() / "file" / "assets").c_str());
    test::LogCapture logs;
    EXPECT_FALSE(run_async(ensure_assets_dir()));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("WARN: Could not create asset directory " +
                                           (tmp_.path() / "file" / "assets").string() + ": "));
    EXPECT_THAT(logs.lines()[0], HasSubstr(". Header logo upload will be unavailable."));
    logs.clear();
    run_async(sweep_stale_uploads());
    EXPECT_THAT(logs.lines(),
                ElementsAre(HasSubstr("WARN: Could not scan " + (tmp_.path() / "file" / "assets").string() +
                                      " for stale uploads: ")));
}

// A body that hands out scripted reads.
class ScriptedBody : public UploadBody {
public:
    // One entry is used up by each call, so a test must script at least as many reads as it makes;
    // `front` on an empty queue is undefined.
    std::deque<Read> reads;
    std::chrono::steady_clock::duration last_limit{};

    boost::asio::awaitable<Read> read(std::chrono::steady_clock::duration limit) override {
        last_limit = limit;
        // Moved out before the pop, which destroys the element.
        auto r = std::move(reads.front());
        reads.pop_front();
        co_return r;
    }
};

TEST(NextChunk, MapsReadsToChunksEndAndErrors) {
    using K = UploadBody::Read::Kind;
    ScriptedBody body;
    // The order matches the calls below. An empty data read is still a chunk, and only `End` gives
    // the empty optional that ends the upload.
    body.reads = {{K::Data, "abc", {}},
                  {K::Data, "", {}},
                  {K::End, {}, {}},
                  {K::TimedOut, {}, {}},
                  {K::Failed, {}, "connection reset"}};
    EXPECT_EQ(run_async(next_chunk(body))->value(), "abc");
    // Called without a limit, `next_chunk` waits at most 30 seconds for each read.
    EXPECT_EQ(body.last_limit, std::chrono::seconds(30));
    EXPECT_EQ(run_async(next_chunk(body))->value(), "");
    EXPECT_EQ(*run_async(next_chunk(body)), std::nullopt);
    EXPECT_EQ(run_async(next_chunk(body)).error(), UploadError::of(UploadError::Kind::Stalled));
    const auto failed = run_async(next_chunk(body, std::chrono::seconds(1)));
    EXPECT_EQ(failed.error().debug(), "Stream(\"connection reset\")");
}

TEST(UploadErrorText, NamesTheVariantWithItsValues) {
    EXPECT_EQ(UploadError::of(UploadError::Kind::Empty).debug(), "Empty");
    EXPECT_EQ(UploadError::dimensions_too_large(9000, 600).debug(), "DimensionsTooLarge(9000, 600)");
    // Text values are quoted and escaped, so quotes and a line break in a system message stay on
    // one line.
    EXPECT_EQ(UploadError::io("rename \"/a/.upload.1.0\": gone\n").debug(),
              "Io(\"rename \\\"/a/.upload.1.0\\\": gone\\n\")");
}

}  // namespace
}  // namespace velmora::parts::assets
