/*
 * Checks the lookups behind the web server by calling them directly, with no connection or
 * container: a request target is cut to its path, a label map becomes an app or nothing, and a
 * path leads to an embedded file or a content type. The first two run through tables of cases and
 * print the one that failed. The embedded file tests depend on what the web application's build
 * produced.
 */
#include "web_server/apps.hpp"
#include "web_server/embedded.hpp"
#include "web_server/routes.hpp"

#include <gtest/gtest.h>

namespace velmora::web_server {
namespace {

// The path is cut out but not normalized: %61 stays encoded and a double slash stays double. A
// full URL loses its scheme and host, and a missing path becomes /, while device:443 gives an
// empty string.
TEST(RoutePath, IsThePathOfTheTargetAsReceived) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/apps?x=1", "/apps"},
        {"/device-assets/header-logo?v=abc", "/device-assets/header-logo"},
        {"/%61pps", "/%61pps"},
        {"//apps", "//apps"},
        {"http://device:8523", "/"},
        {"http://device:8523?q", "/"},
        {"http://device:8523/state?x", "/state"},
        {"device:443", ""},
        {"*", "*"},
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(route_path(target), path) << target;
}

// URL and visibility are both required. Name and icon fall back to Unnamed and none only when
// their label is absent, so an empty name stays empty.
TEST(AppLabels, FollowTheDeploymentsLabels) {
    using Labels = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        Labels labels;
        std::optional<AppInfo> app;
    };
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"no url", {{"qrv.app.isVisible", "true"}}, std::nullopt},
        {"no visibility", {{"qrv.app.appUrl", "http://x"}}, std::nullopt},
        {"defaults",
         {{"qrv.app.appUrl", "http://x"}, {"qrv.app.isVisible", "true"}},
         AppInfo{"http://x", true, "Unnamed", "none"}},
        {"all labels, taken as they are",
         {{"qrv.app.appUrl", " u "},
          {"qrv.app.isVisible", "true"},
          {"qrv.app.appName", ""},
          {"qrv.app.appIcon", "iVBOR"},
          {"other", "x"}},
         AppInfo{" u ", true, "", "iVBOR"}},
        {"TRUE is not true",
         {{"qrv.app.appUrl", "u"}, {"qrv.app.isVisible", "TRUE"}},
         AppInfo{"u", false, "Unnamed", "none"}},
        {"false", {{"qrv.app.appUrl", "u"}, {"qrv.app.isVisible", "false"}}, AppInfo{"u", false, "Unnamed", "none"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_app_labels(c.labels), c.app) << c.name;
}

TEST(EmbeddedFiles, HoldTheApplicationWithHashedNames) {
    std::vector<std::string> paths;
    for (const auto& f : BUILD_DIR()) paths.emplace_back(f.path);
    for (const char* root : {"index.html", "android-chrome-192x192.png", "android-chrome-512x512.png", "cloud-icon.png",
                             "favicon-16x16.png", "favicon-32x32.png", "favicon-48x48.png", "favicon.ico", "vite.svg"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), root), paths.end()) << root;
    // Nine files are named above, so two more are expected. Adding or dropping a file in the build
    // changes this number.
    EXPECT_EQ(paths.size(), 11u);
    const auto index = find_embedded("index.html");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->starts_with("<!doctype html>"));
    EXPECT_NE(index->find("<meta charset=\"utf-8\">"), std::string_view::npos);
    EXPECT_NE(index->find("<title>quorvan os</title>"), std::string_view::npos);
    EXPECT_NE(index->find("script-src 'self'"), std::string_view::npos);
    for (const auto& p : paths) {
        if (!p.starts_with("assets/")) continue;
        // With the quotes and the leading slash this matches a whole reference, so index.html must
        // name the file with its exact current hash.
        EXPECT_NE(index->find("\"/" + p + "\""), std::string_view::npos) << p;
    }
}

// Slashes at either end are ignored, but a directory or an empty path finds nothing. Letter case
// counts for names and extensions alike: a.PNG gets the fallback type.
TEST(EmbeddedFiles, AreFoundByPathComponents) {
    EXPECT_TRUE(find_embedded("favicon.ico"));
    EXPECT_TRUE(find_embedded("/favicon.ico"));
    EXPECT_TRUE(find_embedded("favicon.ico/"));
    EXPECT_FALSE(find_embedded("assets"));
    EXPECT_FALSE(find_embedded(""));
    EXPECT_FALSE(find_embedded("Favicon.ico"));
    EXPECT_EQ(content_type_for("assets/index-00000000.js"), "application/javascript");
    EXPECT_EQ(content_type_for("a.jpeg"), "image/jpeg");
    EXPECT_EQ(content_type_for("a.json"), "application/json");
    EXPECT_EQ(content_type_for("a.PNG"), "application/octet-stream");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora::web_server
