/*
 * Checks how time values travel to and from SQLite as text. Arguments going in are normalised to
 * UTC text in whole seconds, while the two parsers turn text back into a time: a strict one for
 * query arguments and a more lenient one for the text of declared time columns. Both parsers are
 * driven by tables of cases, and their results are compared after formatting in UTC, so a wrong
 * offset or a lost fraction shows up as different text.
 */
#include <gtest/gtest.h>

#include "sql/sqlite_time.hpp"

namespace time_tests {
using namespace qv;
using namespace qv::sql;
using namespace qv::sql::sqlitedb;

namespace {

// Dereferences the parse result unchecked, so it must only be given valid RFC 3339 text.
Time timeAt(const char* rfc3339) { return *parseRFC3339(rfc3339); }

TEST(SqliteTime, TimeArgumentsBecomeCanonicalUtcTextWithFractionDropped) {
    // One time followed by one value of each other kind. 14:07:09.999 at +01:00 is 13:07:09.999 in
    // UTC, and the fraction is cut, not rounded up to 13:07:10.
    const std::vector<Value> args = {Value(timeAt("2024-03-05T14:07:09.999+01:00")),
                                     Value(int64_t{7}),
                                     Value("x"),
                                     Value(),
                                     Value(true),
                                     Value(Bytes{"\x01"}),
                                     Value(1.5)};
    const std::vector<Value> before = args;
    const std::vector<Value> out = normalizeArgs(args);
    ASSERT_EQ(out.size(), args.size());
    EXPECT_EQ(out[0], Value("2024-03-05T13:07:09Z"));
    // Starts at 1 because only the first argument is a time; the others must come back unchanged
    // and in place.
    for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(out[i], args[i]) << i;
    EXPECT_EQ(args, before);
    EXPECT_TRUE(normalizeArgs({}).empty());
    // Before 1970 the fraction is dropped too, never carried up.
    EXPECT_EQ(canonicalTimeText(timeAt("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59Z");
    EXPECT_EQ(canonicalTimeText(zeroTime()), "0001-01-01T00:00:00Z");
}

TEST(SqliteTime, LooksLikeTime) {
    EXPECT_TRUE(looksLikeTime("2024-01-02 10:00:00"));
    // Only the shape of the first 19 bytes counts, so text after them does no harm.
    EXPECT_TRUE(looksLikeTime("2024-01-02T10:00:00 and more"));
    EXPECT_FALSE(looksLikeTime("2024-01-02 10:00:0"));  // 18 bytes
    EXPECT_FALSE(looksLikeTime("2024-01-02t10:00:00"));
    EXPECT_FALSE(looksLikeTime("2024/01/02 10:00:00"));
    // Long enough, but the separators are not in the positions a timestamp has them.
    EXPECT_FALSE(looksLikeTime("meeting at 10:00:00 tomorrow"));
}

// The accepted forms are narrow: with a T the zone may be given or left out, with a space it must
// be left out. No zone means UTC, and fractions are kept, so 10:00:00.123-01:30 becomes
// 11:30:00.123Z. Dates are checked against the calendar: 29 February passes in 2024 but not in
// 2023.
TEST(SqliteTime, ParseTimeArgForms) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: not a time
    } cases[] = {
        {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
        {"2024-01-02T10:00:00+02:00", "2024-01-02T08:00:00Z"},
        {"2024-01-02T10:00:00.123-01:30", "2024-01-02T11:30:00.123Z"},
        {"2024-01-02 10:00:00", "2024-01-02T10:00:00Z"},
        {"2024-01-02T10:00:00", "2024-01-02T10:00:00Z"},
        {"2024-01-02T10:00:00,5Z", "2024-01-02T10:00:00.5Z"},
        {"2024-01-01T00:01:30.9Z", "2024-01-01T00:01:30.9Z"},
        {"2024-02-29T10:00:00Z", "2024-02-29T10:00:00Z"},
        {"2024-02-30T10:00:00Z", nullptr},
        {"2023-02-29 10:00:00", nullptr},
        {"2024-01-01T10:00:00z", nullptr},
        {"2024-01-01t10:00:00Z", nullptr},
        {"2024-01-01 10:00:00 UTC", nullptr},
        {"2024-01-01 10:00:00Z", nullptr},
        {"2024-01-01T10:00:00Zextra", nullptr},
        {"2024-01-01T24:00:00Z", nullptr},
        {"2024-01-01T10:60:00Z", nullptr},
        {"2024-01-01T10:00:60Z", nullptr},
        {"2024-01-01T10:00:00.Z", nullptr},
        {"2024-01-01T10:00", nullptr},
        {"2024-01-01", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parseTimeArg(Value(c.text));
        if (c.utc) {
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(formatRFC3339Nano(*t), c.utc) << c.text;
        } else {
            EXPECT_FALSE(t.has_value()) << c.text;
        }
    }
    EXPECT_FALSE(parseTimeArg(Value(int64_t{1700000000})).has_value());
    // Only text values are considered; bytes are refused even when they spell a valid time.
    EXPECT_FALSE(parseTimeArg(Value(Bytes{"2024-01-02T10:00:00Z"})).has_value());
    EXPECT_FALSE(parseTimeArg(Value()).has_value());
}

// Column text may take more forms than an argument: a space together with an offset, no seconds,
// or a date alone, which means midnight UTC. A zone name is accepted after a numeric offset, which
// decides the result: 10:00:00.5 +0100 CET is 09:00:00.5Z. A name without an offset is refused.
TEST(SqliteTime, DeclaredColumnForms) {
    struct Case {
        const char* text;
        const char* utc;
    } cases[] = {
        {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
        {"2024-01-02 10:00:00.25+02:00", "2024-01-02T08:00:00.25Z"},
        {"2024-01-02T10:00:00-05:00", "2024-01-02T15:00:00Z"},
        {"2024-01-02 10:00:00", "2024-01-02T10:00:00Z"},
        {"2024-01-02 10:00", "2024-01-02T10:00:00Z"},
        {"2024-01-02T10:00Z", "2024-01-02T10:00:00Z"},
        {"2024-01-02", "2024-01-02T00:00:00Z"},
        {"2024-01-02 10:00:00.5 +0100 CET", "2024-01-02T09:00:00.5Z"},
        {"2024-01-02 10:00:00 +0000 UTC", "2024-01-02T10:00:00Z"},
        {"2024-02-30 10:00:00", nullptr},
        {"2024-01-02 10:00:00 UTC", nullptr},
        {"2024-01-02 10", nullptr},
        {"2024-01-02ZZ", nullptr},
        {"next tuesday", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parseDeclaredTime(c.text);
        if (c.utc) {
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(formatRFC3339Nano(*t), c.utc) << c.text;
        } else {
            EXPECT_FALSE(t.has_value()) << c.text;
        }
    }
}

}  // namespace

}  // namespace time_tests
