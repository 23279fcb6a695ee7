/*
 * Runs raw text frames through read_command and checks which of two results comes back: a command
 * with its form, type and acknowledgement rule, or an error whose message is compared word for
 * word. One table drives one loop, and no connection or runtime takes part, so a row's result
 * depends on its frame alone. For acknowledged rows the returned envelope goes on to
 * command_acknowledgement, which ties the reply to the id that came in with the frame.
 */
#include "parts/cc/cc_handler/message_envelope.hpp"

#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::parts::cc::cc_handler {
namespace {

using test::b64;
using Form = Command::Form;

// What the link makes of each text frame: the command handed to the
// dispatcher and whether it is acknowledged, or the line logged instead.
TEST(ReadCommand, DecidesTheCommandAndTheAcknowledgementOfEachFrame) {
    const std::string overview = R"({"type":"request:program-overview"})";
    const std::string remove = R"({"type":"request:remove-program","data":{"programId":"p"}})";
    struct Row {
        std::string name;
        std::string frame;
        // Also picks the branch in the loop: without a form only `error` is compared, with one
        // `error` is ignored.
        std::optional<Form> form;  // none: nothing dispatched
        std::string type = "";
        bool acknowledged = false;
        std::string error = "";  // the line logged when no command results
        // Compared only when `acknowledged` is true, so the other rows leave it out.
        std::string message_id = "";
    };
    // Base64 lets a payload hold quotes or broken JSON without harming the envelope around it. The
    // id is pasted in as it is, so it must need no JSON escaping. The extra publishTime key must
    // not make the envelope unreadable.
    auto envelope = [](const std::string& id, const std::string& payload) {
        return R"({"messageId":")" + id + R"(","payload":")" + b64(payload) + R"(","publishTime":"x"})";
    };
    const std::string unreadable = "Unable to decode JSON";
    // The layer that fails decides the result. A bad envelope, Base64 or UTF-8 gives an error,
    // while bad JSON inside a readable payload still gives a Malformed command. In the Base64
    // rows, "@" is byte 64 at offset 0, and "aGk" has 3 characters, not a multiple of 4.
    const std::vector<Row> rows = {
        // Acknowledged: JSON with a string type other than the removal.
        {"overview", envelope("m1", overview), Form::Typed, "request:program-overview", true, "", "m1"},
        {"unknown type", envelope("m5", R"({"type":"request:teleport"})"), Form::Typed, "request:teleport", true, "",
         "m5"},
        {"array envelope", R"(["m9",")" + b64(overview) + R"("])", Form::Typed, "request:program-overview", true, "",
         "m9"},
        // Handled, never acknowledged.
        {"remove-program", envelope("m2", remove), Form::Typed, "request:remove-program"},
        {"no type", envelope("m3", R"({"data":{}})"), Form::Untyped},
        {"numeric type", envelope("m4", R"({"type":7})"), Form::Untyped},
        {"payload an array", envelope("m7", R"(["request:x"])"), Form::Untyped},
        {"payload not JSON", envelope("m6", "hello"), Form::Malformed},
        {"type given twice", envelope("m8", R"({"type":"a","type":"b"})"), Form::Malformed},
        // Not handled: the payload cannot be read.
        {"invalid Base64",
         R"({"messageId":"m10","payload":"@@@@"})",
         {},
         "",
         false,
         "Error: Message envelope base64 decode error: invalid byte 64 at offset 0"},
        {"Base64 without padding",
         R"({"messageId":"m11","payload":"aGk"})",
         {},
         "",
         false,
         "Error: Message envelope base64 decode error: invalid length 3"},
        {"not UTF-8",
         R"({"messageId":"m12","payload":")" + b64("\xff\xfe") + R"("})",
         {},
         "",
         false,
         "Error: Could not convert decoded bytes to utf8: invalid utf-8 sequence"},
        // Not handled: the envelope cannot be read.
        {"no messageId", R"({"payload":")" + b64(overview) + R"("})", {}, "", false, unreadable},
        {"duplicate key",
         R"({"messageId":"a","messageId":"b","payload":")" + b64(overview) + R"("})",
         {},
         "",
         false,
         unreadable},
        {"non-string id", R"({"messageId":13,"payload":")" + b64(overview) + R"("})", {}, "", false, unreadable},
        {"trailing text", envelope("m14", overview) + " x", {}, "", false, unreadable},
        {"array of three", R"(["m15",")" + b64(overview) + R"(","x"])", {}, "", false, unreadable},
    };
    for (const auto& row : rows) {
        const auto got = read_command(row.frame);
        if (!row.form) {
            // Ends the test here if a command came back, since the next line reads the error.
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error().message, row.error) << row.name;
            continue;
        }
        ASSERT_TRUE(got) << row.name << ": " << got.error().message;
        EXPECT_EQ(got->command.form, *row.form) << row.name;
        // Untyped and Malformed rows expect an empty type, even where the payload held 7 or two
        // type keys.
        EXPECT_EQ(got->command.type, row.type) << row.name;
        EXPECT_EQ(got->command.acknowledged(), row.acknowledged) << row.name;
        if (row.acknowledged) {
            // Compares the exact text, key order and spacing included: m1 must give
            // {"ack":true,"messageId":"m1"}.
            EXPECT_EQ(command_acknowledgement(got->envelope), R"({"ack":true,"messageId":")" + row.message_id + R"("})")
                << row.name;
        }
    }
    // The handler gets the command's data as it came, or null.
    EXPECT_EQ(read_command(envelope("m2", remove))->command.data, common::json::Json::parse(R"({"programId":"p"})"));
    // This payload has no data key at all, which must still read as a command.
    EXPECT_TRUE(read_command(envelope("m1", overview))->command.data.is_null());
}

}  // namespace
}  // namespace velmora::parts::cc::cc_handler
