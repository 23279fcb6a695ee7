#include "parts/deploy/bundle.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
namespace zip = test::zip;
using testing::Contains;
using testing::HasSubstr;

TEST(BundleTest, EnsureTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}, {"reg:5000", "reg:5000/"}, {"/", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
}

TEST(BundleTest, ProgramBasePath) {
    EXPECT_EQ(ZipManager().get_program_base_path(), "/opt/quorvan/programs/");
    ZipManagerOptions options;
    options.program_base_path = "/tmp/x";
    EXPECT_EQ(ZipManager(options).get_program_base_path(), "/tmp/x/");
}

TEST(BundleTest, EnclosedName) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a.txt", "a.txt"},
        {"d/e/f.txt", "d/e/f.txt"},
        {"./c", "./c"},
        {"a/../b", "a/../b"},
        {"a/b/../../c", "a/b/../../c"},
        {"dir/", "dir/"},
        {"..\\x", "..\\x"},  // one odd file name on this system, not a climb
        {"../x", std::nullopt},
        {"..", std::nullopt},
        {"/etc/x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"./../x", std::nullopt},
        {"C:x", std::nullopt},
        {"c:/x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(enclosed_name(in), out) << in;
}

TEST(BundleTest, ProgramIds) {
    for (const char* ok : {"p1", "My.App_2-x", "9z"}) EXPECT_TRUE(is_valid_program_id(ok)) << ok;
    for (const char* bad : {"", "9", ".", "..", "a/b", "-a", "_a", ".hidden", "log_positions", "a b", "a\nb", "é"})
        EXPECT_FALSE(is_valid_program_id(bad)) << bad;
    EXPECT_FALSE(is_valid_program_id(std::string("a\0b", 3)));
}

TEST(BundleTest, UrlForLog) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.example/b.zip?X-Amz-Signature=abc&X-Amz-Credential=k", "https://h.example/b.zip"},
        {"https://user:pw@h.example:8443/p/b.zip#frag", "https://h.example:8443/p/b.zip"},
        {"http://127.0.0.1:99/b.zip", "http://127.0.0.1:99/b.zip"},
        {"not a url?token=1", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
}

TEST(BundleTest, RecreateDirectory) {
    test::TempDir tmp;
    // An existing directory with content is emptied.
    tmp.write("p/old/file.txt", "old");
    EXPECT_FALSE(ZipManager::recreate_directory((tmp / "p").string()));
    EXPECT_TRUE(fs::is_directory(tmp / "p"));
    EXPECT_TRUE(fs::is_empty(tmp / "p"));
    // A file at the path is replaced.
    tmp.write("f", "x");
    EXPECT_FALSE(ZipManager::recreate_directory((tmp / "f").string()));
    EXPECT_TRUE(fs::is_directory(tmp / "f"));
    // A link is removed, not followed: its target keeps its files.
    tmp.write("target/keep.txt", "keep");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    EXPECT_FALSE(ZipManager::recreate_directory((tmp / "link").string()));
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_TRUE(fs::is_directory(tmp / "link"));
    EXPECT_EQ(test::read_file(tmp / "target/keep.txt"), "keep");
    // A dangling link is removed too.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_FALSE(ZipManager::recreate_directory((tmp / "dangling").string()));
    EXPECT_TRUE(fs::is_directory(tmp / "dangling"));
    // The parent is never created.
    const auto ec = ZipManager::recreate_directory((tmp / "missing/p").string());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(BundleTest, RecreatedDirectoryHasModeUnderUmask) {
    test::TempDir tmp;
    const mode_t old = ::umask(027);
    const auto ec = ZipManager::recreate_directory((tmp / "p").string());
    ::umask(old);
    ASSERT_FALSE(ec);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

class ExtractTest : public testing::Test {
protected:
    Result<void> extract(const std::vector<zip::Entry>& entries, std::uint64_t limit = 1 << 20) {
        return extract_zip(zip::write(entries), dir(), "p1", limit);
    }
    fs::path dir() const { return tmp_ / "programs/p1"; }
    std::string file(const std::string& rel) const { return test::read_file(dir() / rel); }
    // Every path under the temporary directory, relative to it.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
            out.push_back(fs::relative(e.path(), tmp_.path()).string() + (e.is_directory() ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    void SetUp() override { fs::create_directories(dir()); }

    test::LogCapture logs_;
    test::TempDir tmp_;
};

TEST_F(ExtractTest, EveryCompressionMethod) {
    const std::string big(100000, 'z');
    auto r = extract({zip::file("stored.txt", "plain"), zip::file("deflate.txt", big, zip::Method::Deflate),
                      zip::file("bzip2.txt", big + "b", zip::Method::Bzip2),
                      zip::file("zstd.txt", big + "z", zip::Method::Zstd),
                      zip::file("empty.txt", "", zip::Method::Deflate)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file("stored.txt"), "plain");
    EXPECT_EQ(file("deflate.txt"), big);
    EXPECT_EQ(file("bzip2.txt"), big + "b");
    EXPECT_EQ(file("zstd.txt"), big + "z");
    EXPECT_EQ(file("empty.txt"), "");
    const auto d = dir().string();
    EXPECT_THAT(logs_.lines(),
                testing::ElementsAre("INFO: Starting file extraction to '" + d + "' for program p1",
                                     "INFO: Extracting file: '" + d + "/stored.txt' for program p1",
                                     "INFO: Extracting file: '" + d + "/deflate.txt' for program p1",
                                     "INFO: Extracting file: '" + d + "/bzip2.txt' for program p1",
                                     "INFO: Extracting file: '" + d + "/zstd.txt' for program p1",
                                     "INFO: Extracting file: '" + d + "/empty.txt' for program p1",
                                     "INFO: File extraction complete for program p1"));
}

TEST_F(ExtractTest, DirectoriesAndParents) {
    auto r = extract({zip::dir("a/"), zip::dir("a/b/"), zip::file("d/e/f.txt", "deep"), zip::file("a/b/g", "g")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THAT(tree(), testing::ElementsAre("programs/", "programs/p1/", "programs/p1/a/", "programs/p1/a/b/",
                                             "programs/p1/a/b/g", "programs/p1/d/", "programs/p1/d/e/",
                                             "programs/p1/d/e/f.txt"));
    EXPECT_THAT(logs_.lines(), Contains("INFO: Creating directory: '" + dir().string() + "/a/b/' for program p1"));
}

TEST_F(ExtractTest, UnsafeNamesAreSkipped) {
    auto r = extract({zip::file("../x", "1"), zip::file("/etc/x", "2"), zip::file("a/../../x", "3"),
                      zip::file("./c", "4"), zip::file("a/../b", "5"), zip::dir("../up/")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THAT(tree(), testing::ElementsAre("programs/", "programs/p1/", "programs/p1/a/", "programs/p1/b",
                                             "programs/p1/c"));
    EXPECT_EQ(file("c"), "4");
    EXPECT_EQ(file("b"), "5");
    for (const char* name : {"../x", "/etc/x", "a/../../x", "../up/"})
        EXPECT_THAT(logs_.lines(), Contains("INFO: Skipping potentially unsafe or invalid path in zip: '" +
                                            std::string(name) + "' for program p1"));
}

TEST_F(ExtractTest, SymlinkEntryBecomesARegularFile) {
    zip::Entry link = zip::file("link", "/etc/passwd");
    link.unix_mode = zip::kSymlinkMode;
    auto r = extract({link, zip::file("after.txt", "after")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::is_symlink(dir() / "link"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "link"));
    EXPECT_EQ(file("link"), "/etc/passwd");
    EXPECT_EQ(file("after.txt"), "after");
}

TEST_F(ExtractTest, LaterEntryReplacesEarlierFile) {
    auto r = extract({zip::file("x", "first, longer"), zip::file("x", "second")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file("x"), "second");
}

TEST_F(ExtractTest, EmptyArchive) {
    ASSERT_TRUE(extract({}));
    EXPECT_TRUE(fs::is_empty(dir()));
    EXPECT_THAT(logs_.lines(), Contains("INFO: File extraction complete for program p1"));
}

TEST_F(ExtractTest, Failures) {
    struct Case {
        const char* name;
        std::vector<zip::Entry> entries;
        std::string line;  // the start of the error line
    };
    zip::Entry bad_crc = zip::file("crc.txt", std::string(5000, 'c'), zip::Method::Deflate);
    bad_crc.bad_crc = true;
    zip::Entry stored_bad_crc = zip::file("crc.txt", "short");
    stored_bad_crc.bad_crc = true;
    zip::Entry encrypted = zip::file("secret.txt", "data");
    encrypted.encrypted = true;
    const std::string d = dir().string();
    const Case cases[] = {
        {"deflate entry with a wrong CRC", {zip::file("ok", "ok"), bad_crc},
         "ERROR: Failed to copy content to file '" + d + "/crc.txt': ZIP bad CRC"},
        {"stored entry with a wrong CRC", {stored_bad_crc}, "ERROR: Failed to copy content to file '" + d + "/crc.txt': "},
        {"encrypted entry", {zip::file("ok", "ok"), encrypted}, "ERROR: Failed to get file at index 1 from zip for program p1: "},
        {"unsupported method", {zip::file("m", "data", static_cast<zip::Method>(97))},
         "ERROR: Failed to get file at index 0 from zip for program p1: "},
        {"file below a file", {zip::file("a", "x"), zip::file("a/b", "y")},
         "ERROR: Failed to create file '" + d + "/a/b': Not a directory (os error 20)"},
        {"file over a directory", {zip::dir("a/"), zip::file("a", "y")},
         "ERROR: Failed to create file '" + d + "/a': Is a directory (os error 21)"},
        {"directory below a file", {zip::file("a", "x"), zip::dir("a/b/")},
         "ERROR: Failed to create directory '" + d + "/a/b/': "},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir());
        fs::create_directories(dir());
        logs_.clear();
        auto r = extract(c.entries);
        ASSERT_FALSE(r) << c.name;
        const auto lines = logs_.lines();
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_THAT(lines.back(), testing::StartsWith(c.line)) << c.name;
        EXPECT_EQ("ERROR: " + r.error().message, lines.back()) << c.name;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); }),
                  1)
            << c.name;
    }
}

TEST_F(ExtractTest, NotAnArchive) {
    for (const std::string& bytes : {std::string(), std::string("PK\x03\x04 truncated"), std::string("hello world"),
                                    zip::write({zip::file("a", "b")}).substr(0, 40)}) {
        logs_.clear();
        auto r = extract_zip(bytes, dir(), "p1", 1 << 20);
        ASSERT_FALSE(r) << testing::PrintToString(bytes);
        EXPECT_THAT(r.error().message, testing::StartsWith("Failed to open ZIP archive for program p1: "));
        EXPECT_TRUE(fs::is_empty(dir()));
    }
}

TEST_F(ExtractTest, ExtractedTotalIsLimited) {
    const std::string chunk(40000, 'a');
    auto r = extract({zip::file("1", chunk, zip::Method::Deflate), zip::file("2", chunk, zip::Method::Zstd)}, 50000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to copy content to file '" + dir().string() +
                                     "/2': the bundle's unpacked content exceeds the limit of 50000 bytes");
    // Exactly at the limit is fine.
    fs::remove_all(dir());
    fs::create_directories(dir());
    EXPECT_TRUE(extract({zip::file("1", chunk), zip::file("2", chunk)}, 80000));
}

}  // namespace
}  // namespace velmora::parts::deploy::bundle
