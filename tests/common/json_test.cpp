/*
 * Feeds JSON text and hand-built values to the strict parser and the record reader and checks the
 * values or the exact error texts that come back. Text goes through parse_strict first; its value
 * is then read member by member with the typed helpers, or as a whole by read_record, which
 * follows the RecordLayout given here for each test struct. Both steps report failure as a result
 * with a message, so a test asserts success or failure before it looks inside. The layouts have to
 * be declared before the first read_record call that uses them.
 */
#include "common/json.hpp"
#include "common/json_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::common::json {
namespace {

// The defaulted comparison lets the tests compare a whole optional or vector of grants at once.
struct Grant {
    std::string token;
    std::optional<std::string> url;
    bool operator==(const Grant&) const = default;
};

struct Reply {
    std::string id;
    // The default is true so that an absent key, which leaves true, can be told from a member that
    // was merely zeroed.
    bool durable = true;
    std::optional<Grant> grant;
    std::vector<Grant> grants;
    std::map<std::string, std::string> labels;
};

struct Status {
    // The width of this member sets the accepted range: 0 to 65535.
    std::uint16_t code = 0;
};

// Read from an object, or from an array by position.
struct Pair {
    std::string first;
    std::map<std::string, std::string> rest;
};

}  // namespace

// The layouts stand outside the unnamed namespace because a template can be specialised only in a
// namespace that encloses it.
template <>
struct RecordLayout<Grant> {
    static constexpr std::string_view name = "grant";
    // No presence is given for "url", yet it may be absent or null: the std::optional member type
    // is enough, and both cases read as nullopt.
    static constexpr auto fields = std::make_tuple(Field<Grant, std::string>{"token", &Grant::token},
                                                   Field<Grant, std::optional<std::string>>{"url", &Grant::url});
};

template <>
struct RecordLayout<Reply> {
    using R = Reply;
    static constexpr std::string_view name = "reply";
    // A defaulted field may be left out but not set to null: {"id":"a"} keeps durable true, while
    // "durable":null is refused.
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"id", &R::id}, Field<R, bool>{"durable", &R::durable, Presence::Defaulted},
        Field<R, std::optional<Grant>>{"grant", &R::grant},
        Field<R, std::vector<Grant>>{"grants", &R::grants, Presence::Optional},
        Field<R, std::map<std::string, std::string>>{"labels", &R::labels, Presence::Optional});
};

template <>
struct RecordLayout<Status> {
    static constexpr std::string_view name = "status";
    static constexpr auto fields = std::make_tuple(Field<Status, std::uint16_t>{"code", &Status::code});
};

template <>
struct RecordLayout<Pair> {
    static constexpr std::string_view name = "pair";
    // Allows the array form, in which the order of the fields below is the order of the elements,
    // so reordering them changes what an array means.
    static constexpr bool positional = true;
    static constexpr auto fields =
        std::make_tuple(Field<Pair, std::string>{"first", &Pair::first},
                        Field<Pair, std::map<std::string, std::string>>{"rest", &Pair::rest, Presence::Defaulted});
};

namespace {

using testing::HasSubstr;

TEST(StrictJson, RejectsAKeyGivenTwiceAtAnyDepth) {
    // In the last row the objects {"k":1} and {} open and close between the two "a" keys, so the
    // outer object's keys must be remembered across nested ones.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"a":{"b":1,"c":{"d":1,"d":1}}})", "duplicate key \"d\""},
        {R"([1,{"x":null,"y":[],"x":true}])", "duplicate key \"x\""},
        {R"({"a":[{"k":1}],"b":{},"a":0})", "duplicate key \"a\""},
    };
    for (auto [text, why] : refused) {
        auto r = parse_strict(text);
        // Stops here on an unexpected success, since error() may be asked only of a failed result.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, why) << text;
    }
    // The same key in sibling or nested objects is not a duplicate.
    auto ok = parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":[]}}})");
    ASSERT_TRUE(ok) << ok.error().message;
    // Each sibling keeps its own "a": the element at index 1 holds 2, not the 1 of its neighbour.
    EXPECT_EQ((*ok)["b"][1]["a"], 2);

    // Where a later top-level key is allowed to replace an earlier one.
    auto last = parse_strict(R"({"a":1,"b":{},"a":{"c":2}})", RepeatedKeys::LastWinsAtTop);
    ASSERT_TRUE(last) << last.error().message;
    // The later value replaces the number 1 outright, even though it is of another type.
    EXPECT_EQ((*last)["a"]["c"], 2);
    // The permission ends at the top level: "c" is repeated one level down and is still refused.
    auto nested = parse_strict(R"({"a":{"c":1,"c":2}})", RepeatedKeys::LastWinsAtTop);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "duplicate key \"c\"");
}

TEST(StrictJson, ReadsEveryKindOfValueAsTheLibraryDoes) {
    // The two long integers are the largest unsigned and the smallest signed 64-bit values, where
    // a detour through double or the wrong signedness would change the number.
    for (const char* text : {"null", "true", "-0", "18446744073709551615", "-9223372036854775808", "1.5e300", "\"\"",
                             R"("a\"b\\c\u00e9\ud83d\ude00\n")", "[]", "{}", R"([1,-2,3.25,"x",null,[[]],{"k":[{}]}])",
                             R"({"b":{"z":1,"a":[true,false]},"a":"\u0000","c":[{"d":{"e":[1,[2,[3]]]}}]})"}) {
        const auto r = parse_strict(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        const auto expected = Json::parse(text);
        EXPECT_EQ(*r, expected) << text;
        // Equality alone is too weak, because the library treats 1 and 1.0 as equal; the type
        // tells signed, unsigned and floating-point numbers apart.
        EXPECT_EQ(r->type(), expected.type()) << text;
        EXPECT_EQ(r->dump(), expected.dump()) << text;
    }
}

TEST(StrictJson, RejectsWhatIsNotOneJsonValueWithoutQuotingIt) {
    // The missing comma in the third text puts the error right after SECRET, so a message that
    // quoted the input around the fault would reveal it.
    for (const char* text : {"", "{", R"({"token":"SECRET" "x":1})", R"({"a":1} {"b":2})", "[1,]", "{'a':1}",
                             "\"\xff\xfe\"", "nul", R"({"a":1,})"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_THAT(r.error().message, HasSubstr("invalid JSON at byte")) << text;
        EXPECT_THAT(r.error().message, testing::Not(HasSubstr("SECRET")));
    }
}

TEST(StrictJson, RefusesNestingDeeperThanSixtyFourLevels) {
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // Builds 64 objects, one inside the other, around the number 1. The scalar adds no level, so
    // this is exactly at the limit, and one more wrapper makes 65.
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += R"({"a":)";
    objects += "1" + std::string(64, '}');
    EXPECT_TRUE(parse_strict(arrays(64)));
    EXPECT_TRUE(parse_strict(objects));
    // The bound holds however the levels mix, and long before the end of an
    // input that would overflow the stack of a recursive copy or comparison.
    for (const std::string& text : {arrays(65), R"({"a":)" + objects + "}", arrays(300'000),
                                    std::string(1'000'000, '['), R"({"type":"x","data":)" + arrays(300'000) + "}"}) {
        auto r = parse_strict(text);
        // Only the first 80 characters are printed, as some of these inputs run to a million. That
        // longest one is never closed, so getting the depth message shows that the parser stops on
        // the way down, not at the end.
        ASSERT_FALSE(r) << text.substr(0, 80);
        EXPECT_EQ(r.error().message, "JSON nested deeper than 64 levels") << text.substr(0, 80);
    }
}

TEST(StrictJson, TypedMembers) {
    auto v = *parse_strict(R"({"s":"x","n":1,"z":null,"b":true,"a":[1]})");
    EXPECT_EQ(required_string(v, "s").value(), "x");
    EXPECT_EQ(required_string(v, "missing").error().message, "missing key \"missing\"");
    EXPECT_EQ(required_string(v, "n").error().message, "key \"n\": expected a string, found number");
    // optional_string treats null like a missing key, whereas bool_or below falls back only when
    // the key is missing and refuses null.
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

TEST(JsonRecord, ReadsEveryKindOfFieldAndIgnoresUnknownKeys) {
    // The parsed value is a temporary that is gone after this statement; Reply owns its strings
    // and containers, so the checks below don't depend on it.
    const auto r = read_record<Reply>(
        *parse_strict(R"({"id":"a","durable":false,"grant":{"token":"t","url":null,"x":1},)"
                      R"("grants":[{"token":"u","url":"wss://h"},{"token":"v"}],"labels":{"k":"v"},"other":[null]})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "a");
    EXPECT_FALSE(r->durable);
    EXPECT_EQ(r->grant, (Grant{"t", std::nullopt}));
    EXPECT_EQ(r->grants, (std::vector<Grant>{{"u", "wss://h"}, {"v", std::nullopt}}));
    EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"k", "v"}}));

    // Absent optional and defaulted fields keep the member's default.
    const auto bare = read_record<Reply>(*parse_strict(R"({"id":"a"})"));
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_TRUE(bare->durable);
    EXPECT_EQ(bare->grant, std::nullopt);
    EXPECT_TRUE(bare->grants.empty());
}

TEST(JsonRecord, RefusesWithTextsThatNameTheKey) {
    // An error inside a nested value carries the path to it, with elements counted from 0: a bad
    // "url" in the second grant is reported under grants[1].
    const std::pair<const char*, const char*> refused[] = {
        {R"({"durable":true})", R"(missing key "id")"},
        {R"({"id":7})", R"(key "id": expected a string, found number)"},
        {R"({"id":null})", R"(key "id": expected a string, found null)"},
        {R"({"id":"a","durable":"true"})", R"(key "durable": expected a boolean, found string)"},
        {R"({"id":"a","durable":null})", R"(key "durable": expected a boolean, found null)"},
        {R"({"id":"a","grant":"t"})", R"(key "grant": expected an object, found string)"},
        {R"({"id":"a","grant":{}})", R"(grant.missing key "token")"},
        {R"({"id":"a","grants":{}})", R"(key "grants": expected an array, found object)"},
        {R"({"id":"a","grants":[{"token":"t"},{"token":"u","url":false}]})",
         R"(grants[1]: key "url": expected a string, found boolean)"},
        {R"({"id":"a","grants":[null]})", "grants[0]: expected an object, found null"},
        {R"({"id":"a","labels":{"k":1}})", R"(labels.key "k": expected a string, found number)"},
        {R"(["a"])", "reply: expected an object, found array"},
        {R"({"id":"a","id":"b"})", R"(duplicate key "id")"},  // refused by the strict parser
    };
    for (auto [text, why] : refused) {
        auto parsed = parse_strict(text);
        // Carries a parser error over into the reader's result type, so one table can hold
        // refusals from both steps.
        auto r = parsed ? read_record<Reply>(*parsed) : unexpected(parsed.error());
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, why) << text;
    }
}

TEST(JsonRecord, PositionalFormLeavesOffOnlyDefaultedFieldsAtTheEnd) {
    // The inner braces become the object {"k":"v"}, because the library reads a list of pairs that
    // start with a string as an object.
    const auto whole = read_record<Pair>(Json::array({"a", {{"k", "v"}}}));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->first, "a");
    EXPECT_EQ(whole->rest.at("k"), "v");
    EXPECT_TRUE(read_record<Pair>(Json::array({"a"})));
    EXPECT_TRUE(read_record<Pair>(Json{{"first", "a"}}));
    // Leaving "rest" off is accepted, but a null in its place is not, and an extra element is
    // refused, not ignored.
    const std::pair<Json, const char*> refused[] = {
        {Json::array(), "pair: expected an array of 2 elements, found 0"},
        {Json::array({"a", Json::object(), 1}), "pair: expected an array of 2 elements, found 3"},
        {Json::array({"a", nullptr}), R"(key "rest": expected an object, found null)"},
        {"a", "pair: expected an object or an array, found string"},
    };
    for (const auto& [value, why] : refused) {
        auto r = read_record<Pair>(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, why) << value.dump();
    }
}

TEST(JsonRecord, UnsignedFieldsTakeOnlyIntegersInTheirRange) {
    // The library parses -0 as a signed integer of value 0, so the reader has to judge the value
    // and not just ask for an unsigned type.
    const std::pair<const char*, std::uint16_t> read[] = {
        {R"({"code":0})", 0}, {R"({"code":-0})", 0}, {R"({"code":65535})", 65535}};
    for (auto [text, want] : read) {
        const auto r = read_record<Status>(*parse_strict(text));
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->code, want) << text;
    }
    // A plain cast to 16 bits would turn 65536 into 0 and -1 into 65535. 200.0 and 2e2 equal 200
    // but are parsed as floating point, which is refused whatever the value.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"code":65536})", R"(key "code": expected an integer from 0 to 65535)"},
        {R"({"code":-1})", R"(key "code": expected an integer from 0 to 65535)"},
        {R"({"code":200.0})", R"(key "code": expected an unsigned integer, found number)"},
        {R"({"code":2e2})", R"(key "code": expected an unsigned integer, found number)"},
        {R"({"code":"200"})", R"(key "code": expected an unsigned integer, found string)"},
        {R"({"code":null})", R"(key "code": expected an unsigned integer, found null)"},
    };
    for (auto [text, why] : refused) {
        const auto r = read_record<Status>(*parse_strict(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, why) << text;
    }
}

TEST(JsonText, CompactInDeclaredOrderWithIllFormedTextReplaced) {
    OrderedJson j;
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one. The byte ff can't occur in UTF-8; the library's default dump throws on it, while
    // to_text writes U+FFFD, the bytes ef bf bd.
    j["z"] =
        "a\xff"
        "b";
    j["a"] = nullptr;
    j["m"] = {1, 2};
    EXPECT_EQ(to_text(j),
              "{\"z\":\"a\xef\xbf\xbd"
              "b\",\"a\":null,\"m\":[1,2]}");
    // The plain Json type sorts its keys, so "a" comes out first although "z" was set first.
    Json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(to_text(sorted), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace velmora::common::json
