/*
 * Tests bundle handling without a network: the helpers that vet names, ids and URLs, the
 * recreation of a directory, and extract_zip on archives built in memory. For extraction,
 * zip::write makes the bytes, archive_file puts them in an unnamed file, and extract_zip unpacks
 * them into the fixture's directory. The tests then compare the returned error, the captured log
 * and the resulting files. Two rules run through them: nothing is written outside the directory,
 * and a failed extraction leaves it in place but empty. Tests with several cases call reset()
 * between them, so that files and log lines do not carry over.
 */
#include "parts/deploy/bundle.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // An empty string stays empty, because adding a slash would turn it into the root directory. A
    // closing backslash also counts as a separator, so nothing is added after it.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}, {"reg:5000", "reg:5000/"}, {"/", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
}

TEST(BundleTest, ProgramBasePath) {
    // No such file is needed: asking for the base path does not load the configuration, and a load
    // of an absent file would end the process.
    const config::ConfigSource unread("unread.yml");
    EXPECT_EQ(ZipManager(unread).get_program_base_path(), "/opt/quorvan/programs/");
    ZipManagerOptions options;
    options.program_base_path = "/tmp/x";
    EXPECT_EQ(ZipManager(unread, options).get_program_base_path(), "/tmp/x/");
}

TEST(BundleTest, EnclosedName) {
    // An accepted name comes back unchanged, not normalised. The depth below the start decides:
    // "a/../b" goes 1, 0, 1 and is accepted, while "a/../../x" goes 1, 0, -1 and is refused. A "."
    // adds no depth, so "./../x" falls to -1 at once. Absolute paths, drive prefixes and names
    // with a NUL byte are refused as well.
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
    // "9" fails and "9z" passes, so one character is too short. "é" is two bytes in UTF-8 and
    // would pass on length alone; it is refused for its characters. "log_positions" is refused
    // although its form is fine.
    for (const char* bad : {"", "9", ".", "..", "a/b", "-a", "_a", ".hidden", "log_positions", "a b", "a\nb", "é"})
        EXPECT_FALSE(is_valid_program_id(bad)) << bad;
    // The length is given explicitly, because a plain literal would end at the NUL and test only
    // "a".
    EXPECT_FALSE(is_valid_program_id(std::string("a\0b", 3)));
}

TEST(BundleTest, UrlForLog) {
    // User info, query and fragment are dropped, while the port and path stay. Text that cannot be
    // parsed as a URL is still cut at the question mark, so a token in a mistyped address does not
    // reach the log.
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
    // The result is an error code, so false means success.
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
    // Emptying the directory through the link would have deleted this file, which belongs to
    // something else.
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
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early. With 027 masked out, 0777 becomes 0750.
    const mode_t old = ::umask(027);
    const auto ec = ZipManager::recreate_directory((tmp / "p").string());
    ::umask(old);
    ASSERT_FALSE(ec);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The archive in an unnamed file, as a download leaves it.
UniqueFd archive_file(const std::string& bytes) {
    // After the write, the file position is at the end of the data. Extraction must therefore not
    // rely on where the descriptor stands when it receives it.
    UniqueFd fd(::memfd_create("bundle", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

Result<void> extract_bytes(const std::string& bytes, const fs::path& dir, std::uint64_t limit = 1 << 20) {
    // The descriptor is owned here and lent to extract_zip as a plain number, so it has to stay
    // open until that call returns.
    const UniqueFd fd = archive_file(bytes);
    return extract_zip(fd.get(), dir, "p1", limit);
}

class ExtractTest : public testing::Test {
protected:
    Result<void> extract(const std::vector<zip::Entry>& entries, std::uint64_t limit = 1 << 20,
                         const zip::Options& options = {}) {
        return extract_bytes(zip::write(entries, options), dir(), limit);
    }
    // Removes whatever the last case left, links included, and creates the directory again because
    // extraction expects to find it. The log is cleared so that a case sees only its own lines.
    void reset() {
        fs::remove_all(dir());
        fs::create_directories(dir());
        logs_.clear();
    }
    fs::path dir() const { return tmp_ / "programs/p1"; }
    std::string file(const std::string& rel) const { return test::read_file(dir() / rel); }
    // Every path under the temporary directory, relative to it.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
            out.push_back(fs::relative(e.path(), tmp_.path()).string() + (e.is_directory() ? "/" : ""));
        // Directory iteration has no fixed order, while the tests compare the list element by
        // element.
        std::sort(out.begin(), out.end());
        return out;
    }
    void SetUp() override { fs::create_directories(dir()); }

    test::LogCapture logs_;
    test::TempDir tmp_;
};

// Bytes that do not compress, so that an entry spans many reads.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    // The fixed start value gives the same bytes on each call, so a test can call noise(70000)
    // again to get the expected content.
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps, and the result would compress.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

TEST_F(ExtractTest, EveryCompressionMethod) {
    // Joins 150000 bytes that hardly compress with 100000 equal ones, so each decoder meets both
    // kinds of data. The added "b" and "z" make the contents differ, so mixed-up entries would
    // show. All entries together hold 750007 bytes, below the default limit of 1048576.
    const std::string big = noise(150000) + std::string(100000, 'z');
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
    EXPECT_THAT(logs_.lines(), testing::ElementsAre("INFO: Starting file extraction to '" + d + "' for program p1",
                                                    "INFO: Extracting file: '" + d + "/stored.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/deflate.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/bzip2.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/zstd.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/empty.txt' for program p1",
                                                    "INFO: File extraction complete for program p1"));
}

TEST_F(ExtractTest, DirectoriesAndParents) {
    // No entry names "d/" or "d/e/"; they are created as parents of the file. For "a/b/g" the
    // parents already exist from the earlier entries, which must not be an error.
    auto r = extract({zip::dir("a/"), zip::dir("a/b/"), zip::file("d/e/f.txt", "deep"), zip::file("a/b/g", "g")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THAT(tree(), testing::ElementsAre("programs/", "programs/p1/", "programs/p1/a/", "programs/p1/a/b/",
                                             "programs/p1/a/b/g", "programs/p1/d/", "programs/p1/d/e/",
                                             "programs/p1/d/e/f.txt"));
    EXPECT_THAT(logs_.lines(), Contains("INFO: Creating directory: '" + dir().string() + "/a/b/' for program p1"));
}

TEST_F(ExtractTest, UnsafeNamesAreSkipped) {
    // A refused name skips its entry and does not fail the archive. "a/../b" stays inside and is
    // accepted: its file lands at "b", and "a" is created on the way, which is why the tree below
    // lists it.
    auto r = extract({zip::file("../x", "1"), zip::file("/etc/x", "2"), zip::file("a/../../x", "3"),
                      zip::file("./c", "4"), zip::file("a/../b", "5"), zip::dir("../up/")});
    ASSERT_TRUE(r) << r.error().message;
    // The list starts at the temporary directory, above the program, so a file that climbed out by
    // one or two levels would appear in it.
    EXPECT_THAT(tree(),
                testing::ElementsAre("programs/", "programs/p1/", "programs/p1/a/", "programs/p1/b", "programs/p1/c"));
    EXPECT_EQ(file("c"), "4");
    EXPECT_EQ(file("b"), "5");
    for (const char* name : {"../x", "/etc/x", "a/../../x", "../up/"})
        EXPECT_THAT(logs_.lines(), Contains("INFO: Skipping potentially unsafe or invalid path in zip: '" +
                                            std::string(name) + "' for program p1"));
}

TEST_F(ExtractTest, SymlinkEntryBecomesARegularFile) {
    zip::Entry link = zip::file("link", "/etc/passwd");
    // The mode marks the entry as a symbolic link, and its content is then the link's target. The
    // mode is not acted on: the target text becomes the content of an ordinary file, so no later
    // entry can be led through a link from the archive.
    link.unix_mode = zip::kSymlinkMode;
    auto r = extract({link, zip::file("after.txt", "after")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::is_symlink(dir() / "link"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "link"));
    EXPECT_EQ(file("link"), "/etc/passwd");
    EXPECT_EQ(file("after.txt"), "after");
}

TEST_F(ExtractTest, LaterEntryReplacesEarlierFile) {
    // The second content is shorter, so a file that was not truncated first would still end in the
    // tail of the old text.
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
    zip::Entry short_size = zip::file("size.txt", "twelve bytes", zip::Method::Zstd);
    // The content is 12 bytes but the header declares 20, so the entry ends before the promised
    // size is reached.
    short_size.declared_size = 20;
    zip::Entry encrypted = zip::file("secret.txt", "data");
    encrypted.encrypted = true;
    zip::Entry cut = zip::file("cut.txt", std::string(9000, 'x'));
    const std::string d = dir().string();
    const std::string index0 = "ERROR: Failed to get file at index 0 from zip for program p1: ";
    // Some cases put a good entry first, so that the cleanup has something to remove. Indexes in
    // the messages count from 0, so the second entry is index 1. For "a/b" below the file "a", the
    // parent exists and creating the file fails; for "a/b/c", the parent "a/b" has to be made
    // first, so that earlier step fails.
    const Case cases[] = {
        {"deflate entry with a wrong CRC",
         {zip::file("ok", "ok"), bad_crc},
         "ERROR: Failed to copy content to file '" + d + "/crc.txt': the entry's content does not match its CRC-32"},
        {"stored entry with a wrong CRC",
         {stored_bad_crc},
         "ERROR: Failed to copy content to file '" + d + "/crc.txt': the entry's content does not match its CRC-32"},
        {"content shorter than declared",
         {short_size},
         "ERROR: Failed to copy content to file '" + d +
             "/size.txt': the entry's content is shorter than its "
             "declared size"},
        {"encrypted entry",
         {zip::file("ok", "ok"), encrypted},
         "ERROR: Failed to get file at index 1 from zip for program p1: the entry is encrypted"},
        {"LZMA",
         {zip::file("m", "data", static_cast<zip::Method>(14))},
         index0 + "compression method 14 is not supported"},
        {"XZ",
         {zip::file("m", "data", static_cast<zip::Method>(95))},
         index0 + "compression method 95 is not supported"},
        {"PPMd",
         {zip::file("m", "data", static_cast<zip::Method>(98))},
         index0 + "compression method 98 is not supported"},
        {"Deflate64",
         {zip::file("m", "data", static_cast<zip::Method>(9))},
         index0 + "compression method 9 is not supported"},
        {"file below a file",
         {zip::file("a", "x"), zip::file("a/b", "y")},
         "ERROR: Failed to create file '" + d + "/a/b': Not a directory (os error 20)"},
        {"file below a file, deeper",
         {zip::file("a", "x"), zip::file("a/b/c", "y")},
         "ERROR: Failed to create parent directory '" + d + "/a/b': Not a directory (os error 20)"},
        {"file over a directory",
         {zip::dir("a/"), zip::file("a", "y")},
         "ERROR: Failed to create file '" + d + "/a': Is a directory (os error 21)"},
        {"file named like a directory",
         {zip::file("a/.", "y")},
         "ERROR: Failed to create file '" + d + "/a/.': Is a directory (os error 21)"},
        {"directory below a file",
         {zip::file("a", "x"), zip::dir("a/b/")},
         "ERROR: Failed to create directory '" + d + "/a/b/': Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        reset();
        auto r = extract(c.entries);
        ASSERT_FALSE(r) << c.name;
        const auto lines = logs_.lines();
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_THAT(lines.back(), testing::StartsWith(c.line)) << c.name;
        // The caller gets the same text that was logged, without the level prefix.
        EXPECT_EQ("ERROR: " + r.error().message, lines.back()) << c.name;
        // Nothing written before the failure stays (on a full disk it would keep the disk full).
        EXPECT_TRUE(fs::is_empty(dir())) << c.name;
        // One failure gives one error line: it is not logged again on its way up to the caller.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); }), 1)
            << c.name;
    }
}

TEST_F(ExtractTest, NotAnArchive) {
    const std::string whole = zip::write({zip::file("a", "b")});
    std::string bad_directory = whole;
    // These four bytes begin a central directory header in the ZIP format. With one of them
    // spoiled, the end record points at something that is not a directory.
    bad_directory[whole.find("PK\x01\x02")] = 'X';
    std::string two_disks = whole;
    // Without a comment the end record takes the last 22 bytes, and its disk number starts at
    // offset 4. A value of 1 claims an archive split over several disks, which is refused.
    two_disks[whole.size() - 22 + 4] = 1;
    // The cut copies cover an archive that stops long before its end record and one that lacks
    // just the last byte of it.
    for (const std::string& bytes :
         {std::string(), std::string("PK\x03\x04 truncated"), std::string("hello world"), whole.substr(0, 40),
          whole.substr(0, whole.size() - 1), bad_directory, two_disks}) {
        logs_.clear();
        auto r = extract_bytes(bytes, dir());
        ASSERT_FALSE(r) << testing::PrintToString(bytes);
        EXPECT_THAT(r.error().message, testing::StartsWith("Failed to open ZIP archive for program p1: "));
        EXPECT_TRUE(fs::is_empty(dir()));
    }
}

// Names as archivers write them: UTF-8 with the flag that says so (Python,
// Java, Go, .NET, 7-Zip), or other bytes without it.
TEST_F(ExtractTest, NamesAreTheArchivesBytes) {
    zip::Entry utf8 = zip::file("café/naïve ☃.txt", "snow", zip::Method::Deflate);
    // The flag is set here and absent from the code page 437 name below; in both cases the file
    // name on disk is the bytes from the archive, with no conversion.
    utf8.utf8 = true;
    zip::Entry utf8_dir = zip::dir("日本/");
    utf8_dir.utf8 = true;
    const std::string cp437 = "r\x82sum\x82.txt";  // "résumé" in code page 437, no flag
    auto r = extract({utf8, utf8_dir, zip::file(cp437, "raw"), zip::file("back\\slash.txt", "one name")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file("café/naïve ☃.txt"), "snow");
    EXPECT_TRUE(fs::is_directory(dir() / "日本"));
    EXPECT_EQ(file(cp437), "raw");
    EXPECT_EQ(file("back\\slash.txt"), "one name");  // a backslash is no separator here
    EXPECT_THAT(logs_.lines(),
                Contains("INFO: Extracting file: '" + dir().string() + "/café/naïve ☃.txt' for program p1"));
}

// The central directory decides: its order, its names; the local headers only
// locate the data.
TEST_F(ExtractTest, CentralDirectoryOrderAndNames) {
    zip::Entry renamed = zip::file("central.txt", "c");
    renamed.local_name = "local.txt";
    zip::Entry sneaky = zip::file("fine.txt", "f");
    // This local name would climb out of the directory. Since names are taken from the central
    // directory, the entry is written as fine.txt and is not skipped.
    sneaky.local_name = "../escape.txt";
    zip::Options reversed;
    // In the data the entries are numbered 0 to 3: the two named "same", then renamed, then
    // sneaky. The directory lists them backwards, so entry 0 is unpacked last and its content is
    // what remains in "same".
    reversed.central_order = {3, 2, 1, 0};
    auto r = extract({zip::file("same", "first in the data"), zip::file("same", "second in the data"), renamed, sneaky},
                     1 << 20, reversed);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file("same"), "first in the data");  // listed last, so written last
    EXPECT_THAT(tree(), testing::ElementsAre("programs/", "programs/p1/", "programs/p1/central.txt",
                                             "programs/p1/fine.txt", "programs/p1/same"));
    const auto d = dir().string();
    EXPECT_THAT(logs_.lines(), testing::ElementsAre("INFO: Starting file extraction to '" + d + "' for program p1",
                                                    "INFO: Extracting file: '" + d + "/fine.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/central.txt' for program p1",
                                                    "INFO: Extracting file: '" + d + "/same' for program p1",
                                                    "INFO: Extracting file: '" + d + "/same' for program p1",
                                                    "INFO: File extraction complete for program p1"));
}

TEST_F(ExtractTest, StreamedAndZip64Archives) {
    zip::Entry streamed = zip::file("streamed.txt", noise(70000), zip::Method::Deflate);
    // With a data descriptor, sizes and checksum follow the data instead of standing in the local
    // header. The reader has to take them from the central directory, above all for the stored
    // entry, whose data has no end mark of its own.
    streamed.data_descriptor = true;
    zip::Entry stored = zip::file("stored.txt", "kept as it is");
    stored.data_descriptor = true;
    ASSERT_TRUE(extract({streamed, stored}));
    EXPECT_EQ(file("streamed.txt"), noise(70000));
    EXPECT_EQ(file("stored.txt"), "kept as it is");
    // The second archive starts from an empty directory, so its files cannot be mistaken for those
    // of the first.
    reset();
    zip::Options zip64;
    zip64.zip64 = true;
    auto r = extract({zip::file("a.txt", "sixty-four", zip::Method::Bzip2), zip::dir("d/"), zip::file("d/b", "b")},
                     1 << 20, zip64);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file("a.txt"), "sixty-four");
    EXPECT_EQ(file("d/b"), "b");
}

// A link already in the program directory is never followed, whether it
// stands for a directory on the way or for the file itself.
TEST_F(ExtractTest, LinksInTheDirectoryAreNotFollowed) {
    // Lies beside the program tree but inside the temporary directory, so a write through a link
    // is seen here and cleaned up with the rest.
    const fs::path outside = tmp_ / "outside";
    struct Case {
        const char* name;
        zip::Entry entry;
        std::string line;
    };
    const std::string d = dir().string();
    // Lines that end in a colon and a space leave the system's reason open; only the failing step
    // and the path are fixed. The last case has a real directory before the link, so checking just
    // the first part of a path would not be enough.
    const Case cases[] = {
        {"file below a directory link", zip::file("link/x.txt", "x"),
         "ERROR: Failed to create file '" + d + "/link/x.txt': "},
        {"file deeper below it", zip::file("link/sub/x.txt", "x"),
         "ERROR: Failed to create parent directory '" + d + "/link/sub': "},
        {"directory below it", zip::dir("link/sub/"), "ERROR: Failed to create directory '" + d + "/link/sub/': "},
        {"file over a file link", zip::file("file-link", "x"),
         "ERROR: Failed to create file '" + d + "/file-link': Too many levels of symbolic links (os error 40)"},
        {"through a real directory", zip::file("real/link/x.txt", "x"),
         "ERROR: Failed to create file '" + d + "/real/link/x.txt': "},
    };
    for (const auto& c : cases) {
        reset();
        // Rebuilt for each case, so damage done in one cannot spoil the next. The reset before it
        // removes the links themselves and not what they point to.
        fs::remove_all(outside);
        fs::create_directories(outside);
        tmp_.write("outside/keep.txt", "keep");
        fs::create_directory_symlink(outside, dir() / "link");
        fs::create_symlink(outside / "keep.txt", dir() / "file-link");
        fs::create_directories(dir() / "real");
        fs::create_directory_symlink(outside, dir() / "real/link");
        auto r = extract({c.entry});
        ASSERT_FALSE(r) << c.name;
        // The expected line carries the log prefix and the returned message does not, so the seven
        // characters of "ERROR: " are cut off.
        EXPECT_THAT(r.error().message, testing::StartsWith(c.line.substr(7))) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.name;
        EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep") << c.name;
    }
}

TEST_F(ExtractTest, EmptyArchiveWithAComment) {
    std::string bytes = zip::write({});
    // The last two bytes of the end record hold the comment length, low byte first. Setting the
    // low byte to 5 matches the five letters of "hello" added next. The record is then no longer
    // at the very end, so the reader has to search backwards for it.
    bytes[bytes.size() - 2] = 5;
    bytes += "hello";
    ASSERT_TRUE(extract_bytes(bytes, dir()));
    EXPECT_TRUE(fs::is_empty(dir()));
}

// Declared sizes over the limit are refused before anything is written;
// entries that are skipped or are directories do not count.
TEST_F(ExtractTest, DeclaredContentOverTheLimitIsRefusedUpFront) {
    const std::string chunk(40000, 'a');
    // Both entries shrink to very little in the archive, but the limit counts unpacked content:
    // 40000 + 40000 = 80000, which is over 50000.
    auto r = extract({zip::file("1", chunk, zip::Method::Deflate), zip::file("2", chunk, zip::Method::Zstd)}, 50000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Failed to open ZIP archive for program p1: its entries declare 80000 bytes of "
              "content; the bundle's unpacked content exceeds the limit of 50000 bytes");
    EXPECT_TRUE(fs::is_empty(dir()));
    // Not even the line that announces the extraction is logged, so the refusal comes before any
    // work on the directory.
    EXPECT_THAT(logs_.lines(), testing::ElementsAre("ERROR: " + r.error().message));
    // A declared size near the top of the range does not wrap the sum around.
    reset();
    zip::Entry huge = zip::file("huge", "x");
    // Added to the 1 byte of the first entry in 64 bits, this would wrap around to 0 and pass the
    // limit. A size this large fits only in the Zip64 fields, hence the option below.
    huge.declared_size = 0xffffffffffffffffull;
    zip::Options zip64;
    zip64.zip64 = true;
    EXPECT_FALSE(extract({zip::file("1", "x"), huge}, 50000, zip64));
    EXPECT_TRUE(fs::is_empty(dir()));
    // Exactly at the limit is fine, and skipped entries do not count.
    reset();
    // The two counted entries make exactly 80000; counting the skipped one too would give 120000
    // and a refusal.
    EXPECT_TRUE(extract({zip::file("1", chunk), zip::file("2", chunk), zip::file("../skipped", chunk)}, 80000));
}

// A header that declares less than the entry holds: writing stops there, and
// what was written is removed.
TEST_F(ExtractTest, LyingSizesStopTheExtractionAndEmptyTheDirectory) {
    zip::Entry bomb = zip::file("bomb", std::string(300000, 'b'), zip::Method::Deflate);
    // The declared sizes add up to 7 + 10 = 17 bytes, far below the limit of 1000, so the check up
    // front passes. The 300000 real bytes come to light only while unpacking, where the declared
    // size is the bound.
    bomb.declared_size = 10;
    auto r = extract({zip::file("first.txt", "written"), zip::dir("d/"), bomb}, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to copy content to file '" + dir().string() +
                                     "/bomb': the entry's content is longer than its "
                                     "declared size");
    EXPECT_TRUE(fs::is_directory(dir()));
    // The earlier entries, first.txt and d/, were valid and already unpacked, yet they go too: a
    // program is never left half installed.
    EXPECT_TRUE(fs::is_empty(dir()));
}

}  // namespace
}  // namespace velmora::parts::deploy::bundle
