// The local web server on a loopback port, driven by a raw-socket client: the
// routes, the header-logo download, upload and removal, and the limits that
// keep the server safe on its network.
#include "web_server/web_server.hpp"

#include "web_server/embedded.hpp"
#include "web_server/routes.hpp"

#include "parts/assets/manifest.hpp"
#include "parts/assets/sha256.hpp"

#include "common/rfc3339.hpp"
#include "common/task.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/resident.hpp"
#include "support/temp_dir.hpp"
#include "support/test_images.hpp"
#include "support/test_runtime.hpp"
#include "web_server/raw_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <thread>

namespace velmora::web_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::exchange;
using test::RawClient;
using test::request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The one resource these tests upload, download and delete; a query may follow it, as in the "?v="
// requests below.
constexpr std::string_view kLogo = "/device-assets/header-logo";
// 10485760 bytes. An image of exactly this size is stored and one of 10485761 is refused, so the
// size tests sit on both sides of the boundary.
constexpr std::uint64_t kLimit = 10 * 1024 * 1024;

// The head of an upload; `extra` holds more header lines.
std::string upload_head(std::string_view extra) {
    // Each line in `extra` must bring its own CRLF, since only the blank line that ends the head
    // is added here. The body is left to the caller, who may send it later, in part or not at all.
    return "POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n" + std::string(extra) + "\r\n";
}

// Gives each test its own assets directory, a server on a free loopback port and a two-thread
// runtime to run it. The server is created on the first call of port(), directly or through send()
// and upload(), so a test sets `limits_` and the environment before that call.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(assets_dir()); }

    // Starts the server on first use and returns the same port afterwards. There is no lock around
    // the check, so a test with several threads calls this once before it starts them.
    std::uint16_t port() {
        if (!server_) {
            // Port 0 lets the system pick a free port, so test programs running side by side don't
            // collide. `limits_` is handed over here, which is why a later change to it is not a
            // way to configure the running server.
            server_ = std::make_shared<WebServer>(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), handles(), limits_);
            // Binding comes before the accept loop is spawned and before port() answers: the
            // system assigns the real port number only at this point.
            server_->bind(rt_.context().get_executor());
            common::spawn(rt_.context().get_executor(), "web server", server_->start());
        }
        return server_->port();
    }

    fs::path assets_dir() const { return tmp_.path() / "assets"; }
    std::vector<std::string> asset_files() const { return test::entry_names(assets_dir()); }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        // Uploads in progress are told apart by this prefix; the finished image and the manifest
        // don't carry it. Tests expect an empty list here after both stored and refused uploads.
        for (const auto& f : asset_files())
            if (f.starts_with(".upload.")) out.push_back(f);
        return out;
    }

    // Turns a missing answer into an exception, so that tests can use the result without a check.
    // Pass `head_request` for HEAD, whose answer names a Content-Length but has no body to wait
    // for.
    test::RawResponse send(std::string_view req, bool head_request = false) {
        auto r = exchange(port(), req, head_request);
        // Only the first 60 characters are quoted, because a request may hold an image of several
        // megabytes.
        if (!r) throw std::runtime_error("no answer to " + std::string(req.substr(0, 60)));
        return *r;
    }
    test::RawResponse upload(std::string_view body, std::string_view method = "POST") {
        return send(request(method, kLogo, {}, body));
    }

    // The order of these members matters: `env_` uses `tmp_` in its initializer, and destruction
    // runs from the bottom up, so the runtime stops first and the directory goes last.
    test::TempDir tmp_;
    test::ScopedEnv env_{"QUORVAN_ASSETS_DIR", (tmp_.path() / "assets").c_str()};
    // Shared with the server through handles(), so a test that changes or locks the mode here acts
    // on what /state reports.
    parts::cc_global::ConnectionMode mode_ = parts::cc_global::make_connection_mode();
    // No test reaches the device name: the configuration is not read.
    ServerHandles handles() const {
        return {mode_, parts::deploy::docker::Client::connect_with_local_defaults(),
                parts::config::ConfigSource(tmp_.path() / "unread.yml")};
    }
    Limits limits_ = [] {
        Limits l;
        // A server that refuses an upload goes on reading for this long before it closes. 200 ms
        // keeps the many tests that wait for the close short.
        l.close_grace = 200ms;
        return l;
    }();
    std::shared_ptr<WebServer> server_;
    test::TestRuntime rt_{2};  // stopped before the server goes
};

// Finds the page's script among the embedded files, as its name holds a hash that changes with its
// content. The path has no leading slash; an empty result fails the pattern check in the test that
// uses it.
std::string script_path() {
    for (const auto& f : BUILD_DIR())
        if (f.path.starts_with("assets/") && f.path.ends_with(".js")) return std::string(f.path);
    return "";
}

TEST_F(WebServerTest, RoutesByTheRawPathAlone) {
    const auto index = send(request("GET", "/"));
    EXPECT_EQ(index.status, 200u);
    // The page has no Content-Type when asked for as "/", but has "text/html" as "/index.html";
    // the table below holds both to that.
    EXPECT_EQ(index.header("Content-Type"), std::nullopt);
    EXPECT_TRUE(index.body.starts_with("<!doctype html>")) << index.body.substr(0, 40);

    const std::string script = script_path();
    ASSERT_THAT(script, ::testing::MatchesRegex("assets/index-[0-9a-f]{8}\\.js"));
    // The page must name the very script that is embedded, or a browser would load a page whose
    // code answers 404.
    EXPECT_THAT(index.body, HasSubstr("src=\"/" + script + "\""));

    // One request and its expected answer. An empty `content_type` means that the header must be
    // absent, not that it goes unchecked.
    struct Case {
        std::string req;
        unsigned status;
        std::optional<std::string> content_type;
        std::string body;  // "": not compared; "index": the index page
    };
    const std::string state_body = R"({"state":"offline"})";
    // Queries and the scheme and host of an absolute target are dropped before the lookup. Case
    // counts and percent escapes stay undecoded, so "/%61pps" is not "/apps". Doubled slashes are
    // tolerated for embedded files: substr(7) cuts "assets/" from the script's path to build
    // "/assets//index-...". The logo route answers unknown methods with 405, while /state takes a
    // POST like a GET.
    const std::vector<Case> cases = {
        {request("GET", "/?x=1"), 200, std::nullopt, "index"},
        {request("GET", "http://device:8523"), 200, std::nullopt, "index"},
        {request("GET", "/index.html"), 200, "text/html", "index"},
        {request("GET", "/state?x=1"), 200, std::nullopt, state_body},
        {request("POST", "/state"), 200, std::nullopt, state_body},
        {request("GET", "http://device/state?x"), 200, std::nullopt, state_body},
        {request("GET", "/apps/"), 404, std::nullopt, "Not Found"},
        {request("GET", "/appz"), 404, std::nullopt, "Not Found"},
        {request("GET", "/%61pps"), 404, std::nullopt, "Not Found"},
        {request("GET", "/favicon.ico"), 200, "application/octet-stream", ""},
        {request("GET", "/vite.svg"), 200, "application/octet-stream", ""},
        {request("GET", "/favicon-16x16.png"), 200, "image/png", ""},
        {request("GET", "/FAVICON-16X16.PNG"), 404, std::nullopt, "Not Found"},
        {request("GET", "//" + script), 200, "application/javascript", ""},
        {request("GET", "/assets//" + script.substr(7)), 200, "application/javascript", ""},
        {request("GET", "/assets"), 404, std::nullopt, "Not Found"},
        {request("GET", "/assets/"), 404, std::nullopt, "Not Found"},
        {request("CONNECT", "device:443"), 404, std::nullopt, "Not Found"},
        {request("GET", std::string(kLogo) + "?v=abc"), 404, "text/plain; charset=utf-8", "No header logo set"},
        {request("PATCH", kLogo), 405, "text/plain; charset=utf-8", "Method not allowed"},
        {request("OPTIONS", kLogo), 405, "text/plain; charset=utf-8", "Method not allowed"},
        {request("PURGE", kLogo), 405, "text/plain; charset=utf-8", "Method not allowed"},
        {request("GET", "/Device-Assets/header-logo"), 404, std::nullopt, "Not Found"},
    };
    for (const auto& c : cases) {
        const auto r = send(c.req);
        // The request line alone, up to the first CR, labels a failed case.
        const auto line = c.req.substr(0, c.req.find('\r'));
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.header("Content-Type"), c.content_type) << line;
        if (c.body == "index") {
            EXPECT_EQ(r.body, index.body) << line;
        } else if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << line;
        }
    }
}

TEST_F(WebServerTest, MissingFilesAreLoggedWithTheirPath) {
    test::LogCapture logs;
    EXPECT_EQ(send(request("GET", "/nope\x01")).status, 400u);  // not even HTTP: no lookup
    EXPECT_EQ(send(request("GET", "/apps/?q")).status, 404u);
    EXPECT_EQ(send(request("CONNECT", "device:443")).status, 404u);
    // The exact list also proves that the 400 wrote no line. The query is gone from the logged
    // path, and a CONNECT target such as "device:443" has no path at all, so it is logged as
    // empty.
    EXPECT_THAT(logs.lines(), ElementsAre("ERROR: File not found: \"/apps/\"", "ERROR: File not found: \"\""));
}

TEST_F(WebServerTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
    const auto get = send(request("GET", "/favicon.ico"));
    RawClient c(port());
    // Both requests go out in one write. The flag applies to the first answer: it tells the client
    // to stop after the headers, or it would take the /state answer for the HEAD body.
    const auto head = c.ask(request("HEAD", "/favicon.ico") + request("GET", "/state"), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers, get.headers);
    // HEAD states the length that a GET would deliver, although no byte of it follows.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get.body.size()));
    // The next answer on the connection follows at once: nothing was sent for the HEAD body.
    const auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"state":"offline"})");
}

TEST_F(WebServerTest, StateFollowsTheModeWithoutWaitingForItsLock) {
    EXPECT_EQ(send(request("GET", "/state")).body, R"({"state":"offline"})");
    // Runs the store to its end before the next request goes out, so the change is certain to be
    // visible.
    rt_.run(mode_->store(parts::cc_global::kOnline));
    EXPECT_EQ(send(request("GET", "/state")).body, R"({"state":"online"})");

    // The command link holds the mode while it handles a command (a whole
    // deployment): /state still answers, with the mode as it stands.
    auto held = std::make_optional(rt_.run(mode_->lock()));
    // If the route took the lock, this request would get no answer, because the lock is released
    // only on the next line.
    EXPECT_EQ(send(request("GET", "/state")).body, R"({"state":"online"})");
    held.reset();
}

TEST_F(WebServerTest, UploadedLogoIsServedWithItsTagAndRemoved) {
    const auto png = test::png_bytes(640, 480, 5000);
    const auto stored = upload(png);
    ASSERT_EQ(stored.status, 200u) << stored.body;
    EXPECT_EQ(stored.header("Content-Type"), "application/json");
    const auto json = nlohmann::json::parse(stored.body);
    // Compares the raw text, since the parsed object no longer shows the order in which the keys
    // were sent. The 14 characters run from the brace to the comma after 5000, the size asked of
    // png_bytes above.
    EXPECT_EQ(stored.body.substr(0, 14), R"({"bytes":5000,)");
    EXPECT_EQ(json["mime"], "image/png");
    EXPECT_EQ(json["ok"], true);
    const std::string sha = json["sha256"];
    EXPECT_THAT(sha, ::testing::MatchesRegex("[0-9a-f]{64}"));
    const std::string uploaded_at = json["uploadedAt"];
    EXPECT_TRUE(common::parse_rfc3339(uploaded_at)) << uploaded_at;
    // The time is written in UTC with a numeric offset; a "Z" would parse as well but fails here.
    EXPECT_TRUE(uploaded_at.ends_with("+00:00")) << uploaded_at;
    EXPECT_THAT(asset_files(), ElementsAre("assets.json", "header-logo.png"));

    // The tag is the SHA-256 of the image in double quotes. The quotes belong to the value, which
    // is why the bare hash does not match below.
    const std::string etag = "\"" + sha + "\"";
    const auto got = send(request("GET", kLogo));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, png);
    // ElementsAre checks order and completeness, so a header added to the download has to be added
    // here too.
    EXPECT_THAT(got.header_names(), ElementsAre("Content-Type", "X-Content-Type-Options", "Content-Disposition",
                                                "Cache-Control", "ETag", "Content-Length"));
    EXPECT_EQ(got.header("Content-Type"), "image/png");
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header("Content-Disposition"), "inline");
    EXPECT_EQ(got.header("Cache-Control"), "no-cache");
    EXPECT_EQ(got.header("ETag"), etag);

    const auto head = send(request("HEAD", std::string(kLogo) + "?v=" + sha), true);
    EXPECT_EQ(head.headers, got.headers);

    // Only the exact tag matches.
    for (const auto& [value, status] : std::vector<std::pair<std::string, unsigned>>{
             {etag, 304}, {"W/" + etag, 200}, {etag + ", \"x\"", 200}, {"*", 200}, {sha, 200}}) {
        // A weak tag, a list that contains the tag, "*" and the unquoted hash each get the whole
        // image with 200. The comparison is of the full header value, so such clients pay with a
        // download and never see a wrong 304.
        const auto r = send(request("GET", kLogo, "If-None-Match: " + value + "\r\n"));
        EXPECT_EQ(r.status, status) << value;
        if (status == 304) {
            EXPECT_THAT(r.header_names(), ElementsAre("ETag"));
            EXPECT_EQ(r.body, "");
        }
    }

    const auto removed = send(request("DELETE", kLogo));
    EXPECT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.header("Content-Type"), "application/json");
    EXPECT_EQ(removed.body, R"({"ok":true,"removed":true})");
    // Removing a logo that isn't there succeeds too, and only `removed` tells the difference, so a
    // client may repeat the request.
    EXPECT_EQ(send(request("DELETE", kLogo)).body, R"({"ok":true,"removed":false})");
    EXPECT_EQ(send(request("GET", kLogo)).status, 404u);
}

TEST_F(WebServerTest, OnlyThePagesOwnOriginMayFrameIt) {
    // Both addresses lead to the same page by different routes, so each must send the two headers.
    // X-Frame-Options covers browsers that don't know frame-ancestors.
    for (const std::string target : {"/", "/index.html"}) {
        const auto r = send(request("GET", target));
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'self'") << target;
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << target;
    }
}

// Uploads, removals and downloads at once: every image served carries the
// tag of the bytes it holds, so that no browser caches one image under the
// tag of another.
TEST_F(WebServerTest, EveryServedLogoCarriesTheTagOfItsOwnBytes) {
    // Fetched once on this thread: port() creates the server on first use and is not made for
    // concurrent calls. The client threads use the copy.
    const auto p = port();
    std::vector<std::string> images;
    // Sizes run from 20000 to 20320 bytes in steps of 64, so every image has other bytes and thus
    // another hash.
    for (std::size_t i = 0; i < 6; ++i) images.push_back(test::png_bytes(16, 16, 20000 + 64 * i));
    images.push_back(test::webp_lossy_bytes(16, 16) + std::string(30000, 'w'));  // a change of type too
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::mutex m;
    std::vector<std::string> mismatches;
    // A refused or broken connection is expected under this load. It becomes an empty result
    // because an exception that leaves a thread's function would end the whole test program.
    const auto ask = [p](const std::string& req) -> std::optional<test::RawResponse> {
        try {
            return test::exchange(p, req);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::vector<std::thread> clients;
    for (std::size_t u = 0; u < 4; ++u) {
        clients.emplace_back([&, u] {
            // Each uploader starts at its own index, 0 to 3, so that different images compete from
            // the beginning.
            for (std::size_t i = u; !stop; ++i) (void)ask(request("POST", kLogo, {}, images[i % images.size()]));
        });
    }
    for (int d = 0; d < 2; ++d) {
        clients.emplace_back([&] {
            while (!stop) {
                (void)ask(request("DELETE", kLogo));
                std::this_thread::sleep_for(20ms);  // leave the logo in place now and then
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        clients.emplace_back([&] {
            while (!stop) {
                const auto got = ask(request("GET", kLogo));
                // Between a removal and the next upload the answer is a 404, which has no image to
                // check.
                if (!got || got->status != 200) continue;
                ++served;
                parts::assets::Sha256 sha;
                // The hash is taken from the bytes that arrived, not from the list of images, so a
                // tag of one upload on the bytes of another shows up.
                sha.update(got->body);
                const auto tag = "\"" + sha.hex_digest() + "\"";
                if (got->header("ETag") != tag) {
                    // Four readers share the list. It is read without the lock only after they are
                    // joined.
                    const std::lock_guard<std::mutex> hold(m);
                    mismatches.push_back(got->header("ETag").value_or("none") + " on the bytes of " + tag);
                }
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& c : clients) c.join();
    // Without this the test would pass when no image was served at all.
    EXPECT_GT(served.load(), 0);
    EXPECT_THAT(mismatches, ElementsAre()) << "of " << served.load() << " images served";
}

// What stands under the logo's name must be a file of its own: a link or a
// FIFO put there is refused, at once, and the download goes on answering.
TEST_F(WebServerTest, OnlyARegularFileIsServedAsTheLogo) {
    const auto png = test::png_bytes(4, 4, 64);
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a request can read them.
    std::ofstream(tmp_.path() / "elsewhere.png") << png;
    parts::assets::Sha256 sha;
    sha.update(png);
    // Hash and size fit the image exactly, so the kind of file is the one thing left for the
    // server to object to.
    const parts::assets::AssetEntry entry{"png", "image/png", sha.hex_digest(), png.size(), "t"};
    std::ofstream(assets_dir() / "assets.json") << parts::assets::serialize_manifest({{"header-logo", entry}});
    const auto logo = assets_dir() / "header-logo.png";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string why;
    };
    // The link's reason is the system's text for ELOOP, the error of an open that refuses to
    // follow a link. The FIFO has no such error and is recognised by its type.
    const std::vector<Case> cases = {
        {"a link", [&] { fs::create_symlink(tmp_.path() / "elsewhere.png", logo); },
         "Too many levels of symbolic links"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(logo.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, and does nothing in the first one. For a link it
        // removes the link and keeps the image behind it.
        fs::remove(logo);
        c.make();
        test::LogCapture logs;
        // Five seconds bound the wait: an open of a FIFO without a writer blocks, and would
        // otherwise hang the test instead of failing it.
        RawClient client(port(), 5s);
        const auto r = client.ask(request("GET", kLogo));
        if (fs::is_fifo(logo)) {
            // Releases an open that waits for a writer, should the server have started one.
            const int w = ::open(logo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK the open fails when nobody reads the FIFO, which is the expected
            // case, so there is often no descriptor to close.
            if (w >= 0) ::close(w);
        }
        ASSERT_TRUE(r) << c.name << ": no answer";
        EXPECT_EQ(r->status, 404u) << c.name;
        EXPECT_EQ(r->body, "No header logo set") << c.name;
        EXPECT_THAT(logs.lines(), ::testing::Contains("WARN: Manifest lists a header logo but \"" + logo.string() +
                                                      "\" is unreadable: " + c.why))
            << c.name;
    }
    // The same bytes as a file of their own are served.
    fs::remove(logo);
    fs::copy_file(tmp_.path() / "elsewhere.png", logo);
    EXPECT_EQ(send(request("GET", kLogo)).body, png);
}

TEST_F(WebServerTest, AManifestValueThatCannotBeAHeaderAnswers500) {
    std::ofstream(assets_dir() / "header-logo.png") << "png";
    // The line break in the type would start a header of its own if it were copied into the
    // answer. The whole answer must become a 500, with no trace of the second line.
    parts::assets::AssetEntry entry{"png", "image/png\r\nSet-Cookie: a=b", "abc", 3, "t"};
    std::ofstream(assets_dir() / "assets.json") << parts::assets::serialize_manifest({{"header-logo", entry}});
    const auto r = send(request("GET", kLogo));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "Failed to build response");
    EXPECT_EQ(r.header("Set-Cookie"), std::nullopt);
}

TEST_F(WebServerTest, UploadAnswersEachOutcome) {
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::string answer;  // "": the JSON of a stored image
        std::string log;     // a line the upload writes ("": none but the store's)
    };
    // The tag starts at offset 510, too late to be recognised as SVG. The upload is still refused,
    // but as an unknown type and with the general log line.
    std::string svg_late(510, ' ');
    svg_late += "<svg/>";
    // 8192 is the largest side allowed, and a side of 0 is refused under the same error. Three
    // JPEG bytes are enough to name the type but hold no dimensions, and such an image is
    // accepted. A WebP width keeps scaling bits above its lower 14: 0x4000 | 800 is 17184 as a
    // plain number, yet must count as 800.
    const std::vector<Case> cases = {
        {"empty", "", 400, "Empty request body", "WARN: Header logo upload rejected: Empty"},
        {"two jpeg bytes", "\xFF\xD8", 415, "Unsupported image type. Use PNG, JPEG or WebP",
         "WARN: Header logo upload rejected: UnsupportedType"},
        {"svg", "<SVG xmlns=\"http://www.w3.org/2000/svg\"/>", 415, "Unsupported image type. Use PNG, JPEG or WebP",
         "WARN: Rejected an SVG upload: SVG executes inline script when served same-origin."},
        {"svg past the window", svg_late, 415, "Unsupported image type. Use PNG, JPEG or WebP",
         "WARN: Header logo upload rejected: UnsupportedType"},
        {"three jpeg bytes", "\xFF\xD8\xFF", 200, "",
         "WARN: Could not read Jpeg dimensions from the first 262144 bytes; accepting on the size cap alone."},
        {"largest sides", test::png_bytes(8192, 8192), 200, "", ""},
        {"too wide", test::png_bytes(8193, 10), 422, "Image dimensions are too large",
         "WARN: Header logo upload rejected: DimensionsTooLarge(8193, 10)"},
        {"no width", test::png_bytes(0, 10), 422, "Image dimensions are too large",
         "WARN: Header logo upload rejected: DimensionsTooLarge(0, 10)"},
        {"webp scaling bits", test::webp_lossy_bytes(0x4000 | 800, 600), 200, "", ""},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        const auto r = upload(c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.answer.empty()) {
            EXPECT_THAT(r.body, HasSubstr("\"ok\":true")) << c.name;
        } else {
            EXPECT_EQ(r.body, c.answer) << c.name;
        }
        // Stored images are answered in JSON and refusals in plain text, so the empty `answer`
        // selects the expected type as well.
        EXPECT_EQ(r.header("Content-Type"), c.answer.empty() ? "application/json" : "text/plain; charset=utf-8");
        if (!c.log.empty()) {
            EXPECT_THAT(logs.lines(), ::testing::Contains(c.log)) << c.name;
        }
        // Holds for stored and refused uploads alike: a temporary file is either turned into the
        // logo or removed.
        EXPECT_THAT(temp_files(), ElementsAre()) << c.name;
    }
    // A PUT is an upload too.
    const auto put = upload(test::png_bytes(2, 2), "PUT");
    EXPECT_EQ(put.status, 200u);
}

TEST_F(WebServerTest, TheSizeLimitHoldsWhetherDeclaredOrCounted) {
    const auto exact = test::png_bytes(100, 100, kLimit);
    const auto stored = upload(exact);
    ASSERT_EQ(stored.status, 200u) << stored.body;
    EXPECT_THAT(stored.body, HasSubstr("\"bytes\":10485760"));
    EXPECT_EQ(fs::file_size(assets_dir() / "header-logo.png"), kLimit);

    // Declared: refused before the body is read, without a log line.
    {
        test::LogCapture logs;
        RawClient c(port());
        // Only the head is sent. An answer therefore shows that the declared length alone was
        // enough to refuse.
        const auto r = c.ask(upload_head("Content-Length: 10485761\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413u);
        EXPECT_EQ(r->body, "Image exceeds the maximum upload size");
        EXPECT_TRUE(c.closed_by_server());
        EXPECT_THAT(logs.lines(), ElementsAre());
    }
    // Counted: a chunked body one byte over.
    {
        test::LogCapture logs;
        RawClient c(port());
        auto body = test::png_bytes(100, 100, kLimit + 1);
        std::string req = upload_head("Transfer-Encoding: chunked\r\n");
        // Splits the body into chunks of 1 MiB: ten full ones, headed "100000" in hexadecimal, and
        // a last one of a single byte that crosses the limit.
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
            const auto piece = body.substr(at, 1 << 20);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            req += size + piece + "\r\n";
        }
        // The zero chunk and the empty line end the body properly, so its size is the only reason
        // for a refusal.
        req += "0\r\n\r\n";
        (void)c.send(req);  // the server may stop reading at the limit
        const auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413u);
        EXPECT_THAT(logs.lines(), ::testing::Contains("WARN: Header logo upload rejected: TooLarge"));
    }
    EXPECT_THAT(temp_files(), ElementsAre());
    // The image stored at the start is still in place: neither refusal may touch the current logo.
    EXPECT_EQ(fs::file_size(assets_dir() / "header-logo.png"), kLimit);
}

TEST_F(WebServerTest, AStalledUploadTimesOutAndLeavesNoFile) {
    limits_.chunk_timeout = 300ms;
    // The log text of a JPEG without dimensions shows that they are sought in the first 262144
    // bytes. 100 KiB stalls before that point and 300 KiB after it, when a temporary file can
    // already exist and must be cleaned up.
    for (const std::size_t sent : {std::size_t{100} * 1024, std::size_t{300} * 1024}) {
        test::LogCapture logs;
        RawClient c(port());
        // Taken before anything is sent, so the time measured can't be shorter than the server's
        // own wait.
        const auto started = std::chrono::steady_clock::now();
        const auto r = c.ask(upload_head("Content-Length: 1000000\r\n") + test::png_bytes(10, 10, sent));
        ASSERT_TRUE(r) << sent;
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        EXPECT_EQ(r->status, 408u);
        EXPECT_EQ(r->body, "Upload timed out");
        EXPECT_TRUE(c.closed_by_server());
        EXPECT_THAT(logs.lines(), ::testing::Contains("WARN: Header logo upload rejected: Stalled"));
        EXPECT_THAT(temp_files(), ElementsAre()) << sent;
    }
    // No upload was completed, so not even a manifest has been written.
    EXPECT_FALSE(fs::exists(assets_dir() / "assets.json"));
}

TEST_F(WebServerTest, ConcurrentUploadsEachStoreAndTheLastWins) {
    // Long enough for both uploads to pause half-way while the test looks at the directory.
    limits_.chunk_timeout = 2s;
    RawClient a(port()), b(port());
    const auto png_a = test::png_bytes(10, 10, 400 * 1024);
    const auto jpeg_b = std::string("\xFF\xD8\xFF", 3) + std::string(400 * 1024, 'b');
    const auto head = [](std::size_t n) { return upload_head("Content-Length: " + std::to_string(n) + "\r\n"); };
    // Both uploads have their temporary files open at once.
    ASSERT_TRUE(a.send(head(png_a.size()) + png_a.substr(0, 300 * 1024)));
    ASSERT_TRUE(b.send(head(jpeg_b.size()) + jpeg_b.substr(0, 300 * 1024)));
    // The server writes on its own threads, so the files appear some time after the sends return.
    // The exact count is checked once they are there.
    EXPECT_TRUE(test::eventually([&] { return temp_files().size() >= 2; }));
    EXPECT_EQ(temp_files().size(), 2u);
    // The first upload is answered before the second gets its remaining bytes. That fixes the
    // order, and so makes the JPEG the one that must win.
    const auto ra = a.ask(png_a.substr(300 * 1024));
    const auto rb = b.ask(jpeg_b.substr(300 * 1024));
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->status, 200u);
    EXPECT_EQ(rb->status, 200u);
    // The type changed from PNG to JPEG, and so did the file name; the older image must not be
    // left beside the new one.
    EXPECT_THAT(asset_files(), ElementsAre("assets.json", "header-logo.jpg"));
    EXPECT_EQ(send(request("GET", kLogo)).body, jpeg_b);
}

TEST_F(WebServerTest, ChangesFromAnotherSiteAreRefused) {
    const std::string host_port = "127.0.0.1:" + std::to_string(port());
    struct Case {
        std::string headers;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"Sec-Fetch-Site: same-origin\r\n", true},
        {"Sec-Fetch-Site: none\r\n", true},
        {"Sec-Fetch-Site: same-site\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\nOrigin: http://elsewhere.example\r\n", true},
        {"Sec-Fetch-Site: cross-site\r\nOrigin: http://" + host_port + "\r\n", false},
        {"Origin: http://" + host_port + "\r\n", true},
        {"Origin: HTTP://127.0.0.1:" + std::to_string(port()) + "\r\n", true},
        {"Origin: http://elsewhere.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://127.0.0.1\r\n", false},
        {"Origin: https://" + host_port + "\r\n", true},
    };
    for (const auto& c : cases) {
        // Written by hand because Host has to name the server's real port for the comparison with
        // Origin. No logo is stored, so an allowed DELETE still answers 200.
        auto req = "DELETE /device-assets/header-logo HTTP/1.1\r\nHost: " + host_port + "\r\n" + c.headers + "\r\n";
        const auto r = send(req);
        EXPECT_EQ(r.status, c.allowed ? 200u : 403u) << c.headers;
    }
    // Host and Origin on the default port.
    EXPECT_EQ(
        send("DELETE /device-assets/header-logo HTTP/1.1\r\nHost: device\r\nOrigin: http://device:80\r\n\r\n").status,
        200u);

    // An upload from another site is refused before its body is read.
    std::ofstream(assets_dir() / "marker") << "";
    RawClient c(port());
    // The client asks for permission before it sends the body. The first answer must be the final
    // 403 and not an interim 100, which would invite the 100 bytes.
    const auto refused =
        c.ask(upload_head("Origin: http://evil.example\r\nContent-Length: 100\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_THAT(asset_files(), ElementsAre("marker"));
}

TEST_F(WebServerTest, ContinueIsSentOnlyOnceTheEarlyChecksPass) {
    const auto png = test::png_bytes(4, 4, 64);
    RawClient c(port());
    // The declared 64 bytes are the size of the image above, which goes out only after the interim
    // answer.
    const auto interim = c.ask(upload_head("Expect: 100-continue\r\nContent-Length: 64\r\n"));
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    const auto stored = c.ask(png);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200u);

    RawClient big(port());
    // One byte over the limit: the 413 has to come in place of the 100, so the client never starts
    // to send.
    const auto refused = big.ask(upload_head("Expect: 100-continue\r\nContent-Length: 10485761\r\n"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413u);
}

TEST_F(WebServerTest, KeepsConnectionsAliveUnlessABodyIsLeftUnread) {
    RawClient c(port());
    // Two requests in one write must be answered in order on the same connection.
    ASSERT_TRUE(c.send(request("GET", "/state") + request("GET", "/favicon.ico")));
    EXPECT_EQ(c.read_response()->status, 200u);
    EXPECT_EQ(c.read_response()->header("Content-Type"), "application/octet-stream");
    // A body that no route reads ends the connection after the answer.
    const auto r = c.ask(request("POST", "/state", {}, std::string_view("12345")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());

    RawClient garbage(port());
    EXPECT_EQ(garbage.ask("NOT HTTP AT ALL\r\n\r\n")->status, 400u);
    EXPECT_TRUE(garbage.closed_by_server());
}

TEST_F(WebServerTest, ABodyOfUnknownLengthIsRefusedAndNothingAfterItIsRead) {
    // The body carries a second request, which must never be answered.
    const std::string smuggled = request("GET", "/favicon.ico");
    // A body's end can be found only if "chunked" is the last coding. "xchunked" merely ends in
    // that word, and in "chunked, gzip" it is not the last, so both are refused like plain "gzip".
    for (const std::string coding : {"xchunked", "gzip", "chunked, gzip"}) {
        RawClient c(port());
        const auto r = c.ask("POST /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
        ASSERT_TRUE(r) << coding;
        EXPECT_EQ(r->status, 400u) << coding;
        EXPECT_EQ(r->header("Connection"), "close") << coding;
        // The close right after the 400 shows that the request hidden in the body got no answer.
        EXPECT_TRUE(c.closed_by_server()) << coding;
    }
}

TEST_F(WebServerTest, AnEndlessChunkLineOrTrailerIsRefusedInBoundedMemory) {
    limits_.chunk_timeout = 2s;
    // What follows a refusal is read and dropped for a while; closing at once
    // keeps the sanitizer's bookkeeping of those reads out of the figure.
    limits_.close_grace = 0ms;
    const std::string piece(64 * 1024, 'a');
    struct Case {
        std::string name;
        std::string body;  // then `piece` after `piece`, without a line end
    };
    // The first case never ends the line that gives a chunk's size. The second sends a complete
    // five-byte body and then a trailer line without an end.
    const std::vector<Case> cases = {
        {"chunk extension", "5;a="},
        {"trailer", "5\r\nhello\r\n0\r\nX-Trailer: "},
    };
    // The answer to an upload of `c` followed by `tail` bytes, and how much
    // the peak resident size grew meanwhile.
    const auto refused = [&](const Case& c, std::size_t tail) {
        RawClient client(port());
        const test::PeakResident peak;
        // `open` turns false when the server has closed, which stops the loop below early.
        bool open = client.send(upload_head("Transfer-Encoding: chunked\r\n") + c.body);
        for (std::size_t sent = 0; open && sent < tail; sent += piece.size()) open = client.send(piece);
        // Read even after a failed send, since the answer may have arrived before the connection
        // closed.
        auto r = client.read_response();
        const auto growth = peak.growth();
        EXPECT_TRUE(client.closed_by_server()) << c.name;
        return std::pair{r, growth};
    };
    for (const auto& c : cases) {
        refused(c, piece.size());  // what a first upload costs once (code, allocator caches)
        const auto [r, growth] = refused(c, 64 * 1024 * 1024);
        // 64 MiB are offered and the peak may grow by less than 2 MB, about 3 percent, so a server
        // that stored the line while waiting for its end would fail.
        EXPECT_LT(growth, 2'000'000) << c.name;
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 400u) << c.name;
        EXPECT_THAT(asset_files(), ElementsAre()) << c.name;
    }
}

TEST_F(WebServerTest, AClientThatKeepsSendingAfterItsAnswerIsCutOff) {
    // Refused at once (413); what follows is read and dropped only for the
    // grace period, however fast it comes.
    RawClient c(port());
    ASSERT_TRUE(c.send(upload_head("Content-Length: 10485761\r\n")));
    const std::string piece(64 * 1024, 'a');
    const auto started = std::chrono::steady_clock::now();
    // Ends when a send fails, that is when the server has closed. The ten seconds only keep the
    // test from running forever if it doesn't.
    while (c.send(piece) && std::chrono::steady_clock::now() - started < 10s) {
    }
    // Far above the 200 ms of grace set by the fixture, to leave room for a slow machine, but
    // below the loop's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
}

TEST_F(WebServerTest, SlowAndIdleClientsAreDropped) {
    limits_.head_timeout = 300ms;
    limits_.idle_timeout = 300ms;
    RawClient slow(port());
    // The blank line is missing, so the head never ends and the head timeout applies. The second
    // client has its answer and meets the idle timeout.
    ASSERT_TRUE(slow.send("GET /state HTTP/1.1\r\nHost: d\r\n"));
    EXPECT_TRUE(slow.closed_by_server());

    RawClient idle(port());
    EXPECT_EQ(idle.ask(request("GET", "/state"))->status, 200u);
    EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(WebServerTest, WhenEverySlotIsTakenAnIdleConnectionMakesRoom) {
    limits_.max_connections = 2;
    RawClient idle(port());
    // The complete exchange leaves this connection waiting for a next request, which makes it the
    // one that may be closed.
    ASSERT_TRUE(idle.ask(request("GET", "/state")));
    auto busy = std::make_unique<RawClient>(port());
    ASSERT_TRUE(busy->send("GET /state HTTP/1.1\r\n"));  // in the middle of its head
    // Accepting happens on the server's threads, so the count is polled first; the assertion after
    // it reports a failure.
    test::eventually([&] { return server_->connections() >= 2; });
    ASSERT_EQ(server_->connections(), 2u);

    // The connection that waits for its next request is closed for the new one.
    RawClient third(port(), 2s);
    // The start of a second request follows the first, so that this connection is itself busy
    // after its answer. Otherwise it would be idle and could be closed to make room for the
    // fourth.
    const auto served = third.ask(request("GET", "/state") + "GET /state HTTP/1.1\r\n");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    EXPECT_TRUE(idle.closed_by_server());

    // Connections in the middle of a request are never closed for another:
    // the next one waits for a free slot.
    RawClient fourth(port(), 300ms);
    ASSERT_TRUE(fourth.send(request("GET", "/state")));
    // Both slots are held by unfinished requests, so no answer may come within the 300 ms.
    EXPECT_FALSE(fourth.read_response());
    // Closing the client frees its slot. The fourth request was sent long before and is answered
    // now without being repeated.
    busy.reset();
    fourth.set_read_timeout(10s);
    const auto r = fourth.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST_F(WebServerTest, OneAddressCannotTakeEveryConnection) {
    // Forty connections from one address, each stuck in its request head.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawClient>(port(), 2s));
        (void)flood.back()->send("GET /state HTTP/1.1\r\n");
    }
    // Also a loopback address, but another source address for the server, which counts connections
    // by address.
    RawClient other(port(), 2s, "127.0.0.2");
    const auto r = other.ask(request("GET", "/state"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    // Eight of the flood are served; the others were closed at once.
    EXPECT_EQ(server_->connections(), 8u + 1u);
    EXPECT_TRUE(flood.back()->closed_by_server());
}

TEST_F(WebServerTest, AppsAnswer500WhenDockerCannotBeReached) {
    // Names a socket that doesn't exist. It has to be set before the first request, because that
    // builds the server and its Docker client.
    test::ScopedEnv docker("DOCKER_HOST", ("unix://" + (tmp_.path() / "no.sock").string()).c_str());
    test::LogCapture logs;
    const auto r = send(request("GET", "/apps"));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "Failed to fetch app info");
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    // Stops the test when there is no line, so that the index below stays in range.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], ::testing::StartsWith("ERROR: Failed to list containers: "));
}

// The page learns from the app list whether there is a logo to ask for, so
// that a device without one answers it no 404; the list's failure too.
TEST_F(WebServerTest, TheAppListNamesTheLogoToAskFor) {
    test::ScopedEnv docker("DOCKER_HOST", ("unix://" + (tmp_.path() / "no.sock").string()).c_str());
    EXPECT_EQ(send(request("GET", "/apps")).header("X-Header-Logo"), std::nullopt);
    const auto png = test::png_bytes(4, 4, 64);
    const auto stored = upload(png);
    ASSERT_EQ(stored.status, 200u);
    const std::string sha = nlohmann::json::parse(stored.body)["sha256"];
    const auto apps = send(request("GET", "/apps"));
    // The list itself fails without Docker, yet the answer still carries the tag, so the page can
    // show the logo in that case too.
    EXPECT_EQ(apps.status, 500u);
    EXPECT_EQ(apps.header("X-Header-Logo"), "\"" + sha + "\"");
    // The value equals the download's ETag, quotes included, so the page can compare the two as
    // they are.
    EXPECT_EQ(send(request("GET", kLogo)).header("ETag"), apps.header("X-Header-Logo"));
    // A record that the download would refuse names nothing, without a log line each time.
    std::ofstream(assets_dir() / "assets.json") << "not json";
    test::LogCapture logs;
    EXPECT_EQ(send(request("GET", "/apps")).header("X-Header-Logo"), std::nullopt);
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("assets.json")));
}

TEST_F(WebServerTest, BindingAnAddressInUseFailsWithTheAddress) {
    // Starts the fixture's own server, which holds the port while the second one tries to bind it.
    const auto taken = port();
    WebServer second(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), taken), handles());
    try {
        second.bind(rt_.context().get_executor());
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& e) {
        // The message must name address and port, so that a failed start tells which one was in
        // use.
        EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(taken)));
    }
}

}  // namespace
}  // namespace velmora::web_server
