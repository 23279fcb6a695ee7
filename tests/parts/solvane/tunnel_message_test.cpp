/*
 * Checks the text form of tunnel messages in both directions: reading JSON into a Request or a
 * Response, writing it back, and wrapping it as Base64 inside the queue's own JSON message.
 * Refused input is compared by the wording of its error, so a reworded error fails here even if
 * the input is still refused. The writer is held to exact text, partly with nlohmann::json as the
 * reference. Wrapping serves the producer side and unwrapping the consumer side, and their
 * envelopes differ, so the round trip has to move the payload from one into the other.
 */
#include "parts/solvane/tunnel_message.hpp"

#include "common/base64.hpp"
#include "parts/message_queue.hpp"
#include "support/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::parts::solvane {
namespace {

using testing::HasSubstr;

using test::b64;

// A consumer message's text read as the tunnel reads it: the queue's message,
// then the tunnel message in its payload.
Result<std::pair<TunnelMessage, std::string>> unwrap_consumer_text(std::string_view text) {
    // Either step can fail, and the error of the one that did is handed on unchanged, so a test
    // sees a single message whichever layer refused the text.
    auto consumed = message_queue::read_consumer_message(text);
    if (!consumed) return unexpected(std::move(consumed).error());
    auto message = unwrap_payload(consumed->payload);
    if (!message) return unexpected(std::move(message).error());
    return std::pair(std::move(*message), std::move(consumed->message_id));
}

TEST(TunnelMessage, ReadsARequestWithTypeAnywhereAndIgnoresUnknownKeys) {
    // The type stands last, so the reader cannot count on knowing it before it meets the other
    // keys. The method stays "get": reading does not change its case.
    const auto m = read_tunnel_message(
        R"({"request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:8080/","method":"get","path":"/a?b=1",)"
        R"("headers":{"Accept":"text/html","X-Two":"2"},"body":"aGk=","extra":[1],"type":"request"})");
    ASSERT_TRUE(m) << m.error().message;
    const auto& r = std::get<Request>(*m);
    EXPECT_EQ(
        r,
        (Request{
            "r1", "g", "http://127.0.0.1:8080/", "get", "/a?b=1", {{"Accept", "text/html"}, {"X-Two", "2"}}, "aGk="}));
    // Absent and null bodies are both none.
    for (const char* body : {"", R"(,"body":null)"}) {
        const auto bare =
            read_tunnel_message(std::string(R"({"type":"request","request_id":"r","guid":"g",)") +
                                R"("forward_url":"u","method":"GET","path":"/","headers":{})" + body + "}");
        ASSERT_TRUE(bare) << bare.error().message;
        EXPECT_EQ(std::get<Request>(*bare).body, std::nullopt);
    }
}

// Errors are compared whole, so a row pins both the refusal and the place it names. The number
// 70000 has the right type but lies above 65535, while "200" is a good value of the wrong type,
// and the two get different errors. A repeated guid is refused instead of letting one of the two
// values win.
TEST(TunnelMessage, RefusesWhatIsNotExactlyAMessage) {
    const std::string request_rest =
        R"("request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{})";
    const std::pair<std::string, std::string> refused[] = {
        {"{" + request_rest + "}", R"(missing key "type")"},
        {R"({"type":"ping",)" + request_rest + "}", R"(key "type": expected "request" or "response")"},
        {R"({"type":1})", R"(key "type": expected a string, found number)"},
        {R"({"type":"request","request_id":"r","forward_url":"u","method":"GET","path":"/","headers":{}})",
         R"(missing key "guid")"},
        {R"({"type":"request",)" + request_rest + R"(,"guid":"h"})", R"(duplicate key "guid")"},
        {R"({"type":"request",)" + request_rest + R"(,"body":7})", R"(key "body": expected a string, found number)"},
        {R"({"type":"response","request_id":"r","status":70000,"headers":{}})",
         R"(key "status": expected an integer from 0 to 65535)"},
        {R"({"type":"response","request_id":"r","status":"200","headers":{}})",
         R"(key "status": expected an unsigned integer, found string)"},
        {R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[["a"]]})",
         "header_pairs[0]: expected an array of 2 elements, found 1"},
        {R"({"type":"response","request_id":"r","status":200,"headers":{"a":1}})",
         R"(headers.key "a": expected a string, found number)"},
        {R"(["request"])", "message: expected an object, found array"},
    };
    for (const auto& [text, why] : refused) {
        const auto m = read_tunnel_message(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message, why) << text;
    }
}

TEST(TunnelMessage, WritesMembersInDeclaredOrderAndPairsOnlyWhenThereAreSome) {
    // The headers go in as b, a and come out as a, b, because they are written sorted by name. The
    // pairs keep the order given and both values of b, which the headers cannot hold.
    const Response full{"r\"1", 200, {{"b", "2"}, {"a", "1"}}, {{"b", "1"}, {"b", "2"}, {"a", "1"}}, "aGk="};
    EXPECT_EQ(to_json(full), R"({"type":"response","request_id":"r\"1","status":200,"headers":{"a":"1","b":"2"},)"
                             R"("header_pairs":[["b","1"],["b","2"],["a","1"]],"body":"aGk="})");
    // Empty pairs leave their key out altogether, whereas an absent body is still written, as
    // null.
    EXPECT_EQ(to_json(Response{"r", 502, {}, {}, std::nullopt}),
              R"({"type":"response","request_id":"r","status":502,"headers":{},"body":null})");
    EXPECT_EQ(to_json(Request{"r", "g", "http://h", "GET", "/", {{"X", "y"}}, std::nullopt}),
              R"({"type":"request","request_id":"r","guid":"g","forward_url":"http://h","method":"GET","path":"/",)"
              R"("headers":{"X":"y"},"body":null})");
    // A body that is not Base64 text is still written as valid JSON.
    EXPECT_THAT(to_json(Response{"r", 200, {}, {}, "a\"b"}), HasSubstr(R"("body":"a\"b")"));
}

TEST(TunnelMessage, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    // Every string of a message, in each place it can stand: quotes,
    // backslashes, control characters, DEL, UTF-8 and ill-formed UTF-8.
    const std::string texts[] = {
        "",
        "plain text",
        "q\"uote",
        "back\\slash",
        "tab\tnl\ncr\r",
        std::string("nul\0x", 5),
        "esc\x1b[31m",
        "del\x7f",
        "\xc3\xa9t\xc3\xa9",
        "\xe2\x80\xa8",
        "bad \xff\xfe end",
        "cut \xc3",
    };
    for (const auto& t : texts) {
        const Response response{t, 200, {{t, t}, {"n", t}}, {{t, t}}, t};
        const Request request{t, t, t, t, t, {{t, t}}, t};
        // ordered_json keeps the order of insertion where plain json sorts its keys, so these
        // assignments must follow the order in which to_json writes the members.
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["type"] = "response";
        r["request_id"] = t;
        r["status"] = 200;
        r["headers"] = response.headers;
        // The inner array is spelled out because the library takes a braced list of one pair that
        // starts with a string for an object.
        r["header_pairs"] = nlohmann::ordered_json::array({nlohmann::ordered_json::array({t, t})});
        r["body"] = t;
        nlohmann::ordered_json q = nlohmann::ordered_json::object();
        q["type"] = "request";
        for (const char* key : {"request_id", "guid", "forward_url", "method", "path"}) q[key] = t;
        q["headers"] = request.headers;
        q["body"] = t;
        // Compact output with UTF-8 left as it is. The replace handler turns ill-formed bytes into
        // U+FFFD; the default handler would throw on the entries with 0xff or a cut sequence.
        const auto dump = [](const nlohmann::ordered_json& v) {
            return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        };
        EXPECT_EQ(to_json(response), dump(r)) << t;
        EXPECT_EQ(to_json(request), dump(q)) << t;
        // The context too, and the size told beforehand.
        const auto wrapped = wrap_for_pulsar(response, t);
        EXPECT_THAT(wrapped, HasSubstr(R"(","context":)" +
                                       nlohmann::ordered_json(t).dump(
                                           -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                                       "}"))
            << t;
        // The message counts by the length of its JSON alone, but the context is passed as text,
        // since its written length depends on escaping: a quote takes two bytes, the control
        // character 0x1b takes six.
        EXPECT_EQ(wrapped.size(), wrapped_size(to_json(response).size(), t)) << t;
    }
}

TEST(TunnelMessage, WrapAndUnwrapAreInversesAndTheWrappedSizeIsExact) {
    // The 1000 bytes are 333 groups of three and one byte over, so that body ends in Base64
    // padding. The second body is an empty string and must come back as one, not as none: the
    // comparison below tells the two apart.
    const TunnelMessage messages[] = {
        Response{"req-é\n", 201, {{"x", "1"}}, {{"x", "1"}}, b64(std::string(1000, '\xff'))},
        Request{"id", "g", "http://h", "post", "/p", {}, ""},
    };
    for (const auto& m : messages) {
        const auto text = wrap_for_pulsar(m, "ctx\"é");
        EXPECT_EQ(text.size(), wrapped_size(to_json(m).size(), "ctx\"é"));
        const auto v = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(v.size(), 2u);
        EXPECT_EQ(v.begin().key(), "payload");
        EXPECT_EQ(v["context"], "ctx\"é");
        // The consumer side reads it back.
        const auto consumer = R"({"messageId":"m-1","payload":)" + v["payload"].dump() + "}";
        const auto back = unwrap_consumer_text(consumer);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->first, m);
        EXPECT_EQ(back->second, "m-1");
    }
}

TEST(TunnelMessage, Base64GivenInPiecesEncodesAsTheWhole) {
    // Every split into three pieces of every length up to two whole groups
    // and a bit, so that each carry of one and of two bytes is crossed.
    const std::string bytes = "\x00\xff\x10\x80\x7f\x01\xfe\x55";
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string_view all = std::string_view(bytes).substr(0, n);
        for (std::size_t a = 0; a <= n; ++a) {
            for (std::size_t b = a; b <= n; ++b) {
                std::string out = "prefix";
                Base64Appender enc(out);
                enc.add(all.substr(0, a));
                enc.add(all.substr(a, b - a));
                enc.add(all.substr(b));
                enc.finish();
                EXPECT_EQ(out, "prefix" + b64(all)) << n << " split at " << a << ", " << b;
            }
        }
    }
}

TEST(TunnelMessage, UnwrapNamesTheFirstStepThatFailed) {
    const std::string request =
        R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{}})";
    // The failures lie in different layers. In "not json" the n could begin null, so reading stops
    // at byte 2, the o. The text e30= is Base64 for {}; without its = it has 3 characters, which
    // is no multiple of 4. The last row cuts the request after 40 bytes, just before the closing
    // quote of "guid", so the Base64 decodes but the result is not JSON.
    const std::pair<std::string, std::string> refused[] = {
        {"not json", "invalid JSON at byte 2"},
        {R"({"payload":"e30="})", R"(missing key "messageId")"},
        {R"({"messageId":"m","payload":"e30"})", "invalid length 3"},  // padding left off
        {R"({"messageId":"m","payload":")" + b64("{}") + R"("})", R"(missing key "type")"},
        {R"({"messageId":"m","payload":")" + b64(request.substr(0, 40)) + R"("})", "invalid JSON"},
    };
    for (const auto& [text, why] : refused) {
        const auto m = unwrap_consumer_text(text);
        ASSERT_FALSE(m) << text;
        EXPECT_THAT(m.error().message, HasSubstr(why)) << text;
    }
    // The same request uncut is accepted, and an unknown key beside the payload does not get the
    // queue's message refused.
    EXPECT_TRUE(unwrap_consumer_text(R"({"messageId":"m","payload":")" + b64(request) + R"(","publishTime":"t"})"));
}

}  // namespace
}  // namespace velmora::parts::solvane
