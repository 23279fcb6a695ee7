#include "common/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::common::json {
namespace {

using testing::HasSubstr;

TEST(StrictJson, RejectsAKeyGivenTwiceAtAnyDepth) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"a":{"b":1,"c":{"d":1,"d":1}}})", "duplicate key \"d\""},
        {R"([1,{"x":null,"y":[],"x":true}])", "duplicate key \"x\""},
        {R"({"a":[{"k":1}],"b":{},"a":0})", "duplicate key \"a\""},
    };
    for (auto [text, why] : refused) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, why) << text;
    }
    // The same key in sibling or nested objects is not a duplicate.
    auto ok = parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":[]}}})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ((*ok)["b"][1]["a"], 2);
}

TEST(StrictJson, RejectsWhatIsNotOneJsonValueWithoutQuotingIt) {
    for (const char* text : {"", "{", R"({"token":"SECRET" "x":1})", R"({"a":1} {"b":2})", "[1,]", "{'a':1}",
                             "\"\xff\xfe\"", "nul", R"({"a":1,})"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_THAT(r.error().message, HasSubstr("invalid JSON at byte")) << text;
        EXPECT_THAT(r.error().message, testing::Not(HasSubstr("SECRET")));
    }
}

TEST(StrictJson, TypedMembers) {
    auto v = *parse_strict(R"({"s":"x","n":1,"z":null,"b":true,"a":[1]})");
    EXPECT_EQ(required_string(v, "s").value(), "x");
    EXPECT_EQ(required_string(v, "missing").error().message, "missing key \"missing\"");
    EXPECT_EQ(required_string(v, "n").error().message, "key \"n\": expected a string, found number");
    EXPECT_EQ(optional_string(v, "z").value(), std::nullopt);
    EXPECT_EQ(optional_string(v, "missing").value(), std::nullopt);
    EXPECT_EQ(optional_string(v, "s").value(), "x");
    EXPECT_FALSE(optional_string(v, "b"));
    EXPECT_TRUE(bool_or(v, "b", false).value());
    EXPECT_TRUE(bool_or(v, "missing", true).value());
    EXPECT_EQ(bool_or(v, "z", false).error().message, "key \"z\": expected a boolean, found null");
    EXPECT_EQ(required_array(v, "a").value()->size(), 1u);
    EXPECT_FALSE(required_array(v, "s"));
    EXPECT_FALSE(expect_object(Json::array(), "response"));
}

TEST(JsonText, CompactInDeclaredOrderWithIllFormedTextReplaced) {
    OrderedJson j;
    j["z"] = "a\xff" "b";
    j["a"] = nullptr;
    j["m"] = {1, 2};
    EXPECT_EQ(to_text(j), "{\"z\":\"a\xef\xbf\xbd" "b\",\"a\":null,\"m\":[1,2]}");
    Json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(to_text(sorted), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace velmora::common::json
