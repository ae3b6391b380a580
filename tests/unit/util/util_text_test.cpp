/*
 * Feeds fixed inputs to the helpers of qv::text and compares whole results: quoting, escaping,
 * UTF-8 repair and cutting, trimming, lower-casing, splitting, hex, integers, durations and file
 * names. The tests share no state, so their order does not matter. Several are tables of input and
 * expected output walked by one loop, where a new case is one more row. Parsers that can fail
 * return a result to be tested first: good input is compared by value, bad input by its missing
 * value or error text.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace util_text_tests {
using namespace qv::text;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeMessageQuoting) {
    // Valid multi-byte text passes unchanged, while control bytes and bytes that are not UTF-8
    // become \x escapes: 0x01 gives \x01, a stray 0xFF gives \xff, but "Grüße" keeps its letters.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {"\x01\x7f", "\"\\x01\\x7f\""},
        {"Grüße", "\"Grüße\""},
        {std::string("bad\xff"), "\"bad\\xff\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(QueryEscape, KeepsUnreservedAndPlusesBlanks) {
    EXPECT_EQ(queryEscape("/a b?c=d&e~f"), "%2Fa+b%3Fc%3Dd%26e~f");
    EXPECT_EQ(queryEscape("bob@example.org"), "bob%40example.org");
    // Escaping works byte by byte, so ü, stored as C3 BC, becomes two escapes.
    EXPECT_EQ(queryEscape("Grü"), "Gr%C3%BC");
    EXPECT_EQ(queryEscape(""), "");
}

TEST(Utf8, ToValidReplacesBadBytesAndCapsCharacters) {
    // max counts characters, not bytes, and 0 means no limit: "Grüße" with 3 gives "Grü", which is
    // four bytes. A bad byte becomes its own U+FFFD (EF BF BD), so FF FF z with max 2 gives two of
    // them and loses the z. The literals are split before "b" because a hex escape would swallow
    // it as a further digit.
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"Grüße", 0, "Grüße"},
        {std::string("a\xff"
                     "b"),
         0,
         "a\xEF\xBF\xBD"
         "b"},
        {std::string("\xC3"), 0, "\xEF\xBF\xBD"},
        {"Grüße", 3, "Grü"},
        {std::string("\xff\xffz"), 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in, c.max), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
    // The no-break space U+00A0 and the em space U+2003 are trimmed as well, though both lie
    // outside ASCII.
    EXPECT_EQ(trimSpace("\u00a0x\u2003"), "x");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("é"), "é");
}

TEST(Case, LowerUnicode) {
    EXPECT_EQ(toLower("Alice@Example.COM"), "alice@example.com");
    EXPECT_EQ(toLower("ÄÖÜ"), "äöü");
    EXPECT_EQ(toLower(std::string_view()), "");
    EXPECT_TRUE(equalFoldASCII("Port", "port"));
    EXPECT_FALSE(equalFoldASCII("port", "ports"));
}

TEST(Utf8, TruncateNeverSplitsASequence) {
    std::string s = "aé🎉";  // 1 + 2 + 4 bytes
    // A cut inside a character falls back to its start: byte 2 is the first half of é, so "a"
    // remains, and a limit of 6 drops the emoji, which needs bytes 4 to 7.
    EXPECT_EQ(truncateUTF8(s, 2), "a");
    EXPECT_EQ(truncateUTF8(s, 3), "aé");
    EXPECT_EQ(truncateUTF8(s, 6), "aé");
    EXPECT_EQ(truncateUTF8(s, 7), s);
    EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(isValidUTF8("\xc0\xaf"));      // overlong
}

TEST(Split, LimitKeepsRest) {
    // The limit counts parts, so the third one keeps its separator as "c:d". Without a limit,
    // trailing empty parts are kept.
    EXPECT_EQ(split("a:b:c:d", ":", 3), (std::vector<std::string>{"a", "b", "c:d"}));
    EXPECT_EQ(split("a", ":", 3), (std::vector<std::string>{"a"}));
    EXPECT_EQ(split("a::", ":"), (std::vector<std::string>{"a", "", ""}));
}

TEST(Hex, RoundTripAndErrors) {
    // The length is given because the text starts with a NUL, where construction from a plain C
    // string would stop.
    EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(*hexDecode("00FFab"), std::string("\x00\xff\xab", 3));
    EXPECT_EQ(hexDecode("abc").error().message, "encoding/hex: odd length hex string");
    EXPECT_EQ(hexDecode("zz").error().message, "encoding/hex: invalid byte: U+007A \"z\"");
}

TEST(ParseInt, StrictDecimal) {
    EXPECT_EQ(parseInt64("993"), 993);
    EXPECT_EQ(parseInt64("-5"), -5);
    EXPECT_EQ(parseInt64("+7"), 7);
    for (const char* bad : {"", " 993", "993 ", "abc", "1e3", "9223372036854775808", "--1", "+-1", "+"})
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    // The negative range reaches one further than the positive one, so this parses although
    // 9223372036854775808 is refused above.
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
}

TEST(ParseInt, FixedWidthDigits) {
    struct Case {
        const char* s;
        // Reads n digits from offset at: "2026-12-15" with 8 and 2 gives 15. The field must lie
        // wholly inside the text and hold digits alone, so even a sign is refused.
        size_t at, n;
        std::optional<int> want;
    } cases[] = {
        {"20261215", 0, 4, 2026},     {"20261215", 4, 2, 12},
        {"2026-12-15", 8, 2, 15},     {"0007", 0, 4, 7},
        {"2026", 2, 4, std::nullopt},  // runs past the end
        {"20a6", 0, 4, std::nullopt}, {"+123", 0, 4, std::nullopt},
        {" 12", 0, 3, std::nullopt},  {"12", 5, 1, std::nullopt},  // starts past the end
    };
    for (const auto& c : cases) EXPECT_EQ(fixedDigits(c.s, c.at, c.n), c.want) << c.s << " " << c.at << " " << c.n;
}

TEST(Duration, Texts) {
    struct Case {
        // Smaller units stay once a larger one is used, so 3600s is "1h0m0s", while 500ms drops to
        // a smaller unit instead of "0.5s".
        std::chrono::nanoseconds d;
        const char* out;
    } cases[] = {
        {0ns, "0s"},  {1500ms, "1.5s"}, {500ms, "500ms"}, {150s, "2m30s"}, {3600s, "1h0m0s"},
        {30s, "30s"}, {1us, "1µs"},     {-2s, "-2s"},     {1ns, "1ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.out);
}

TEST(Text, CapFileNameKeepsExtensionAndWholeCharacters) {
    EXPECT_EQ(capFileName("report.pdf"), "report.pdf");
    EXPECT_EQ(capFileName(std::string(255, 'a')), std::string(255, 'a'));
    // The limit is 255 bytes by default. ".pdf" takes 4 of them, which leaves 251 letters.
    EXPECT_EQ(capFileName(std::string(300, 'a') + ".pdf"), std::string(251, 'a') + ".pdf");
    EXPECT_EQ(capFileName(std::string(100000, 'x')).size(), 255u);
    // An "extension" too long to be one is cut with the rest.
    EXPECT_EQ(capFileName("a." + std::string(300, 'b')), "a." + std::string(253, 'b'));
    // Never half a character: 2-byte letters over an odd limit.
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
    // The 200 letters fill 400 bytes. With a limit of 100, ".txt" leaves 96 bytes, or 48 whole
    // letters; with 101 and no extension the odd byte is given up, so 100 remain.
    const std::string capped = capFileName(umlauts + ".txt", 100);
    EXPECT_EQ(capped, umlauts.substr(0, 96) + ".txt");
    EXPECT_TRUE(isValidUTF8(capFileName(umlauts, 101)));
    EXPECT_EQ(capFileName(umlauts, 101).size(), 100u);
}

}  // namespace util_text_tests
