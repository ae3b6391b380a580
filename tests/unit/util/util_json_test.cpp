#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

using qv::json::encode;

TEST(JsonEncode, EscapesHtmlSensitiveAndLineSeparators) {
    nlohmann::json v = "<a href=\"x\">&</a>\u2028\u2029\n\t\x01";
    EXPECT_EQ(encode(v), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\\n\\t\\u0001\"\n");
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
    nlohmann::json v = std::string("a\xff" "b\xc3");
    EXPECT_EQ(encode(v, {.trailingNewline = false}), "\"a\\ufffdb\\ufffd\"");
    nlohmann::json ok = "Grüße 🎉";
    EXPECT_EQ(encode(ok, {.trailingNewline = false}), "\"Grüße 🎉\"");
}

TEST(JsonEncode, MapsSortedRecordsInDeclaredOrder) {
    nlohmann::json map = {{"zeta", 1}, {"alpha", 2}};
    EXPECT_EQ(encode(map), "{\"alpha\":2,\"zeta\":1}\n");
    nlohmann::ordered_json rec;
    rec["zeta"] = 1;
    rec["alpha"] = nullptr;
    rec["list"] = nlohmann::ordered_json::array();
    EXPECT_EQ(encode(rec), "{\"zeta\":1,\"alpha\":null,\"list\":[]}\n");
}

TEST(JsonEncode, Numbers) {
    struct Case {
        nlohmann::json in;
        const char* out;
    } cases[] = {
        {1.0, "1"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
        {123456789012LL, "123456789012"}, {0.1, "0.1"}, {std::uint64_t(18446744073709551615ULL), "18446744073709551615"},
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
