/*
 * Runs ZipManager's whole path against a local server: fetch the archive, recreate the program's
 * directory, unpack into it. A test registers a route, calls download() and then checks the
 * result, the directory below tmp_ and the captured log. The order of the steps matters to what
 * survives: a failed fetch leaves the old program files alone, while a broken archive is noticed
 * only after they are gone. Each download() builds its manager from options_, so a test can change
 * an option just before the call.
 */
#include "parts/deploy/bundle.hpp"

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
namespace zip = test::zip;
using namespace std::chrono_literals;
using test::Reply;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

Reply zip_reply(const std::vector<zip::Entry>& entries) {
    Reply r;
    r.body = zip::write(entries);
    r.headers = {{"Content-Type", "application/zip"}};
    return r;
}

Reply plain_reply(unsigned status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The location may be a path on the same server, as in Redirects, or a full URL to another one.
Reply redirect(std::string location) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

class BundleDownloadTest : public testing::Test {
protected:
    BundleDownloadTest() {
        // The base directory has to exist beforehand, because preparing a program directory does
        // not create its parents; MissingBasePath shows the failure.
        fs::create_directories(base());
        ZipManagerOptions o;
        o.program_base_path = base().string();
        // Small limits keep the tests quick: 64 * 1024 is the 65536 bytes named in the size error,
        // and a silent server is given up after 300 ms.
        o.max_download_bytes = 64 * 1024;
        o.max_extracted_bytes = 1 << 20;
        o.idle_timeout = 300ms;
        options_ = o;
    }

    Result<void> download(const std::string& url, const std::string& program = "p1") {
        // Both limits are given: the configuration is not read.
        const ZipManager zip(config::ConfigSource(tmp_ / "unread.yml"), options_);
        return test::run_async(zip.download_and_extract_zip(url, program));
    }
    std::string url(const std::string& path) const { return cloud_.base_url() + path; }
    fs::path base() const { return tmp_ / "programs"; }
    fs::path program_dir() const { return base() / "p1"; }
    // Directory iteration has no fixed order; the one caller expects a single entry, so nothing is
    // sorted.
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
    // Takes the error lines in log order and cuts the seven characters of "ERROR: ", so that tests
    // compare the message alone.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& l : log_.lines())
            if (l.starts_with("ERROR: ")) out.push_back(l.substr(7));
        return out;
    }

    test::FakeCloud cloud_;
    test::TempDir tmp_;
    test::LogCapture log_{log::Level::Info};
    ZipManagerOptions options_;
};

TEST_F(BundleDownloadTest, DownloadsAndUnpacks) {
    tmp_.write("programs/p1/old.txt", "old");
    cloud_.route("GET", "/b.zip", zip_reply({zip::file("init.py", "print(1)\n", zip::Method::Deflate)}));
    ASSERT_TRUE(download(url("/b.zip")));
    EXPECT_EQ(test::read_file(program_dir() / "init.py"), "print(1)\n");
    EXPECT_FALSE(fs::exists(program_dir() / "old.txt"));
    const std::string dir = base().string() + "/p1";
    // The exact sequence is checked, which also fixes that the directory is prepared only after
    // the download has succeeded.
    EXPECT_THAT(log_.lines(), ElementsAre("INFO: About to process bundle file for program p1",
                                          "INFO: Bundle downloaded successfully for program p1",
                                          "INFO: Preparing bundle directory at '" + dir + "'",
                                          "INFO: Starting file extraction to '" + dir + "' for program p1",
                                          "INFO: Extracting file: '" + dir + "/init.py' for program p1",
                                          "INFO: File extraction complete for program p1"));
    const auto sent = cloud_.requests();
    // One request in total: the archive is fetched without asking for its size or existence first.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The download was kept in a file without a name: nothing is left beside the program.
    EXPECT_THAT(entries(base()), ElementsAre("p1"));
}

TEST_F(BundleDownloadTest, NotFoundLeavesTheProgramDirectoryAlone) {
    tmp_.write("programs/p1/old.txt", "old");
    // No route is registered for this path, so the server answers 404. The failure comes before
    // the directory is recreated, which is why old.txt survives.
    ASSERT_FALSE(download(url("/missing.zip")));
    EXPECT_THAT(errors(),
                ElementsAre("Failed to download ZIP: " + url("/missing.zip") + " returned status 404 Not Found"));
    EXPECT_EQ(test::read_file(program_dir() / "old.txt"), "old");
}

TEST_F(BundleDownloadTest, QueryStringIsNeverLogged) {
    cloud_.route("GET", "/signed.zip", plain_reply(403));
    ASSERT_FALSE(download(url("/signed.zip?X-Amz-Credential=AKIDSECRET&X-Amz-Signature=deadbeefsig")));
    EXPECT_THAT(errors(),
                ElementsAre("Failed to download ZIP: " + url("/signed.zip") + " returned status 403 Forbidden"));
    EXPECT_THAT(log_.text(), testing::Not(HasSubstr("AKIDSECRET")));
    EXPECT_THAT(log_.text(), testing::Not(HasSubstr("deadbeefsig")));
    ASSERT_EQ(cloud_.requests().size(), 1u);
    // The query is cut from the log only. The server must still receive it unchanged, since a
    // signed URL does not work without it.
    EXPECT_EQ(cloud_.requests()[0].target, "/signed.zip?X-Amz-Credential=AKIDSECRET&X-Amz-Signature=deadbeefsig");
}

TEST_F(BundleDownloadTest, Redirects) {
    cloud_.route("GET", "/b.zip", zip_reply({zip::file("a", "b")}));
    // Builds a chain in which /r0 leads to /r1 and so on, and /r10 leads to /b.zip. Starting at
    // /r1 takes ten redirects, starting at /r0 takes eleven.
    for (int i = 0; i < 11; ++i)
        cloud_.route("GET", "/r" + std::to_string(i), redirect(i == 10 ? "/b.zip" : "/r" + std::to_string(i + 1)));
    // Ten redirects are followed.
    ASSERT_TRUE(download(url("/r1")));
    EXPECT_EQ(test::read_file(program_dir() / "a"), "b");
    // An eleventh is not.
    log_.clear();
    ASSERT_FALSE(download(url("/r0")));
    const auto e = errors();
    ASSERT_EQ(e.size(), 1u);
    // The message names the URL that was asked for, not the hop at which the chain was given up.
    EXPECT_THAT(e[0], testing::StartsWith("Failed to download ZIP from " + url("/r0") + ": "));
    EXPECT_THAT(e[0], HasSubstr("redirect"));
}

TEST_F(BundleDownloadTest, NoRedirectFromHttpsToHttp) {
    test::FakeCloud::Options no_tls;
    no_tls.tls = false;
    test::FakeCloud plain(no_tls);
    plain.route("GET", "/b.zip", zip_reply({zip::file("a", "b")}));
    cloud_.route("GET", "/down", redirect(plain.base_url() + "/b.zip"));
    ASSERT_FALSE(download(url("/down")));
    const auto e = errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_THAT(e[0], testing::StartsWith("Failed to download ZIP from " + url("/down") + ": "));
    EXPECT_THAT(e[0], HasSubstr("plain http"));
    // The refusal has to come before the second server is asked: an error after sending the
    // request would be too late.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(fs::exists(program_dir()));
}

TEST_F(BundleDownloadTest, Stalls) {
    Reply before_head = zip_reply({zip::file("a", "b")});
    // The two stalls fail at different stages. Without a response head the request itself has
    // failed; once the head has arrived, the same silence is an error while reading the body, with
    // a different message.
    before_head.stall = Reply::Stall::BeforeHead;
    cloud_.route("GET", "/silent.zip", before_head);
    Reply mid_body = zip_reply({zip::file("a", std::string(4000, 'x'))});
    mid_body.stall = Reply::Stall::MidBody;
    cloud_.route("GET", "/half.zip", mid_body);

    ASSERT_FALSE(download(url("/silent.zip")));
    ASSERT_FALSE(download(url("/half.zip")));
    const auto e = errors();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_THAT(e[0], testing::StartsWith("Failed to download ZIP from " + url("/silent.zip") + ": "));
    EXPECT_THAT(e[1], testing::StartsWith("Failed to read bytes from HTTP response: "));
    EXPECT_FALSE(fs::exists(program_dir()));
}

TEST_F(BundleDownloadTest, DownloadSizeIsLimited) {
    // The entry is stored uncompressed, so 70 * 1024 = 71680 bytes of content alone exceed the
    // limit of 65536. Compressed, this run of equal letters would fit.
    cloud_.route("GET", "/big.zip", zip_reply({zip::file("big", std::string(70 * 1024, 'x'))}));
    ASSERT_FALSE(download(url("/big.zip")));
    EXPECT_THAT(errors(), ElementsAre("Failed to read bytes from HTTP response: the bundle is larger than the limit "
                                      "of 65536 bytes"));
    EXPECT_FALSE(fs::exists(program_dir()));
}

TEST_F(BundleDownloadTest, ProgramIdsThatNameNoProgramDirectory) {
    // The archive is valid and reachable, so the id is the only possible cause of failure.
    // "log_positions" is refused although its characters are acceptable in an id.
    cloud_.route("GET", "/b.zip", zip_reply({zip::file("a", "b")}));
    for (const char* id : {"", ".", "..", "../evil", "a/b", "log_positions", "-x"}) {
        log_.clear();
        ASSERT_FALSE(download(url("/b.zip"), id)) << id;
        const auto e = errors();
        ASSERT_EQ(e.size(), 1u) << id;
        EXPECT_THAT(e[0], testing::StartsWith("Refusing to prepare a bundle directory for program id")) << id;
        EXPECT_THAT(log_.lines(), testing::Not(Contains(testing::StartsWith("INFO: Preparing bundle directory"))));
    }
    // Nothing was made, anywhere under the temporary directory.
    EXPECT_TRUE(fs::is_empty(base()));
    // The only entry is the base directory itself, so an id such as "../evil" has made nothing
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

TEST_F(BundleDownloadTest, OldFilesAreGoneEvenWhenTheArchiveIsBroken) {
    tmp_.write("programs/p1/old.txt", "old");
    cloud_.route("GET", "/bad.zip", plain_reply(200, "not a zip archive"));
    ASSERT_FALSE(download(url("/bad.zip")));
    EXPECT_THAT(errors(), ElementsAre("Failed to open ZIP archive for program p1: not a zip archive"));
    // The directory is there but empty: it was recreated before the archive was opened.
    EXPECT_TRUE(fs::is_directory(program_dir()));
    EXPECT_TRUE(fs::is_empty(program_dir()));
}

TEST_F(BundleDownloadTest, MissingBasePath) {
    cloud_.route("GET", "/b.zip", zip_reply({}));
    // The fetch succeeds and only the directory step fails. Creating "absent" along the way would
    // hide a wrong base path, so the system's error is reported instead.
    options_.program_base_path = (tmp_ / "absent").string();
    ASSERT_FALSE(download(url("/b.zip")));
    EXPECT_THAT(errors(), ElementsAre("Failed to recreate directory '" + (tmp_ / "absent/p1").string() +
                                      "': No such file or directory (os error 2)"));
}

TEST_F(BundleDownloadTest, RequestFailures) {
    boost::asio::io_context ctx;
    // Port 0 lets the system pick a free port. Once the acceptor is closed nothing listens there,
    // so the connection is refused at once.
    boost::asio::ip::tcp::acceptor closed(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/b.zip";
    closed.close();
    for (const std::string& u : {refused, std::string("ftp://127.0.0.1/b.zip"), std::string("not a url")}) {
        log_.clear();
        ASSERT_FALSE(download(u)) << u;
        const auto e = errors();
        ASSERT_EQ(e.size(), 1u) << u;
        // The expected text passes through url_for_log because the error shows a URL in that form.
        EXPECT_THAT(e[0], testing::StartsWith("Failed to download ZIP from " + url_for_log(u) + ": ")) << u;
    }
}

}  // namespace
}  // namespace velmora::parts::deploy::bundle
