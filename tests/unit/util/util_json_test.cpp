/*
 * Pins the exact JSON text that encode produces: escapes, key order, number forms, indentation and
 * the closing newline. The Writer tests then build the same values by chained calls into a string
 * and hold the result against encode, so a change to the escaping or number rules of one has to be
 * made in the other.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace util_json_test {

using qv::json::encode;

TEST(JsonEncode, EscapesHtmlSensitiveAndLineSeparators) {
    // Escaping <, > and & keeps the text from closing a script element when it is embedded in a
    // page; U+2028 and U+2029 were line ends in older JavaScript string literals.
    nlohmann::json v = "<a href=\"x\">&</a>\u2028\u2029\n\t\x01";
    EXPECT_EQ(encode(v), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\\n\\t\\u0001\"\n");
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
    // Two literals, because in "\xffb" the b would be read as a further hex digit. 0xff can never
    // occur in UTF-8 and 0xc3 lacks its second byte; each becomes one replacement character.
    nlohmann::json v = std::string(
        "a\xff"
        "b\xc3");
    EXPECT_EQ(encode(v, {.trailingNewline = false}), "\"a\\ufffdb\\ufffd\"");
    nlohmann::json ok = "Grüße 🎉";
    EXPECT_EQ(encode(ok, {.trailingNewline = false}), "\"Grüße 🎉\"");
}

TEST(JsonEncode, MapsSortedRecordsInDeclaredOrder) {
    // nlohmann::json keeps its keys sorted, while ordered_json keeps the order of insertion; the
    // encoder must follow whichever it is given.
    nlohmann::json map = {{"zeta", 1}, {"alpha", 2}};
    EXPECT_EQ(encode(map), "{\"alpha\":2,\"zeta\":1}\n");
    nlohmann::ordered_json rec;
    rec["zeta"] = 1;
    rec["alpha"] = nullptr;
    rec["list"] = nlohmann::ordered_json::array();
    EXPECT_EQ(encode(rec), "{\"zeta\":1,\"alpha\":null,\"list\":[]}\n");
}

// Whole doubles lose their fraction, exponents have no padding zeros (1e-7, not 1e-07), and the
// largest uint64_t must not pass through a signed or floating type.
TEST(JsonEncode, Numbers) {
    struct Case {
        nlohmann::json in;
        const char* out;
    } cases[] = {
        {1.0, "1"},       {1.5, "1.5"},
        {-0.25, "-0.25"}, {1e21, "1e+21"},
        {1e-7, "1e-7"},   {123456789012LL, "123456789012"},
        {0.1, "0.1"},     {std::uint64_t(18446744073709551615ULL), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.in, {.trailingNewline = false}), c.out) << c.in.dump();
}

TEST(JsonEncode, IndentedHasNoTrailingNewlineWhenAsked) {
    nlohmann::ordered_json rec;
    rec["host"] = "db";
    rec["port"] = 3306;
    EXPECT_EQ(encode(rec, {.trailingNewline = false, .indent = 2}), "{\n  \"host\": \"db\",\n  \"port\": 3306\n}");
    EXPECT_EQ(encode(nlohmann::json::object(), {.trailingNewline = false, .indent = 2}), "{}");
}

// The writer gives the encoder's text for the same value, whatever the strings hold.
TEST(JsonWriter, WritesWhatTheEncoderWrites) {
    const std::string strings[] = {"",
                                   "plain",
                                   "<b>&amp;</b>",
                                   "quote \" back \\ slash",
                                   "tab\tline\nret\r",
                                   "\x01\x1f",
                                   "Grüße 🎉",
                                   std::string("bad \xff utf8 \xc3"),
                                   "sep \u2028 \u2029 end",
                                   std::string(300, 'x') + "<"};
    for (const std::string& s : strings) {
        nlohmann::ordered_json rec;
        rec["text"] = s;
        rec["n"] = -42;
        // This is 2^53 + 1, which a double cannot hold: a detour through one would print
        // 9007199254740992.
        rec["big"] = int64_t{9007199254740993};
        rec["yes"] = true;
        rec["none"] = nullptr;
        rec["list"] = nlohmann::ordered_json::array({s, 0, false});
        rec["empty"] = nlohmann::ordered_json::object();

        std::string out;
        qv::json::Writer w(out);
        w.beginObject().key("text").string(s).key("n").number(-42).key("big").number(9007199254740993);
        w.key("yes").boolean(true).key("none").null();
        w.key("list").beginArray().string(s).number(0).boolean(false).endArray();
        w.key("empty").beginObject().endObject();
        w.endObject();
        // The writer adds no newline of its own, so the encoder is asked to leave its own out.
        EXPECT_EQ(out, encode(rec, {.trailingNewline = false})) << s;
    }
}

TEST(JsonWriter, EmbedsEncodedValuesAndNestsLists) {
    std::string out;
    qv::json::Writer w(out);
    // encoded() takes text that is already JSON and puts it in as one element; the commas around
    // it still come from the writer.
    w.beginArray().encoded(R"({"a":1})").beginArray().endArray().beginArray().number(1).number(2).endArray();
    w.encoded("null").endArray();
    EXPECT_EQ(out, R"([{"a":1},[],[1,2],null])");
}

}  // namespace util_json_test
