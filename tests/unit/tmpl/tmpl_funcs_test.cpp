/*
 * Checks the functions that templates can call, mostly one at a time: an entry is looked up in the
 * table, called with a list of values, and its printed result compared. The fixture builds a new
 * table for each such call, with a fake clock and the New York zone, so results do not depend on
 * the machine's time. An error comes back as text beginning with "error: ", which lets results and
 * failures be compared in the same way. A few tests parse and render whole templates instead, to
 * show the functions working together with escaping, recursion and error handling.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <cstdlib>

#include "tmpl/funcs.hpp"
#include "tmpl/labels.hpp"
#include "tmpl/template.hpp"

using qv::tmpl::FuncContext;
using qv::tmpl::FuncMap;
using qv::tmpl::Label;
using qv::tmpl::Set;
using qv::tmpl::Value;
using qv::tmpl::ZonedTime;

namespace tmpl_funcs_test {
namespace {

// The zone belongs to the date library's database, so nobody frees the pointer. locate_zone throws
// when the name cannot be found, so the tests need zone data on the machine.
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// For literals in the tests only: the text must be valid, as value() is taken without looking at
// the result first.
qv::Time at(const char* rfc3339) { return qv::parseRFC3339(rfc3339).value(); }

}  // namespace

// gtest creates a new fixture object for each test, so moving the clock in one test does not
// affect another.
class Funcs : public ::testing::Test {
protected:
    // This is noon on June 1 in New York, well away from a change of day.
    Funcs() : clock_(at("2024-06-01T16:00:00Z")) {}

    // The clock and zone in the argument are overwritten, so a caller sets only the other members,
    // such as the mail hooks. The context points at clock_, so a table must not be used after its
    // fixture is gone.
    FuncMap table(FuncContext extra = {}) {
        extra.clock = &clock_;
        extra.zone = newYork();
        return qv::tmpl::templateFuncs(std::move(extra));
    }

    // Calls one function of the table; a failure becomes "error: <message>".
    Value call(const char* name, std::vector<Value> args, FuncContext extra = {}) {
        // The table has to live until the call is done, because fn points into it.
        FuncMap m = table(std::move(extra));
        const auto* fn = m.find(name);
        // A misspelt or removed function shows up as a readable mismatch instead of a null
        // dereference.
        if (!fn) return Value(std::string("no function ") + name);
        // Args is built from a pointer and a length, so the vector has to stay alive and unchanged
        // during the call.
        auto r = fn->fn(qv::tmpl::Args(args.data(), args.size()));
        return r.ok() ? r.value() : Value("error: " + r.error().message);
    }

    // Compares by printed form: a list prints as "[1 2 3]", a map as "map[a:1]". A string and a
    // number can print alike, so tests that care about the type use call() and check kind().
    std::string text(const char* name, std::vector<Value> args, FuncContext extra = {}) {
        return call(name, std::move(args), std::move(extra)).toString();
    }

    // Read by the functions through the pointer set in table(), so a test can move "now" with
    // set() before it calls a function.
    qv::FakeClock clock_;
};

namespace {

// The slug is simply the name, which is enough for the tests that compare or print it. Leaving out
// the parent gives a label without one, which is not the same as parent 0.
Value label(int64_t id, const char* name, std::optional<int64_t> parent = {}, bool system = false) {
    Label l;
    l.ID = id;
    l.Name = name;
    l.Slug = name;
    l.ParentID = parent;
    l.IsSystem = system;
    return qv::tmpl::toValue(l);
}

}  // namespace

TEST_F(Funcs, TableHasTheFortyEightFunctions) {
    FuncMap m = table();
    // Adding or removing a function means changing this number, and the test's name, on purpose.
    EXPECT_EQ(m.size(), 48u);
    EXPECT_EQ(text("isDesktop", {}), "true");
}

TEST_F(Funcs, FormatSizeBoundaries) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB, and 1023.999 rounds to "1024.0KB". MB is the largest unit, so 5368709120 bytes are shown
    // as 5120.0MB.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0B"},          {1023, "1023B"},         {1024, "1.0KB"}, {1536, "1.5KB"}, {1048575, "1024.0KB"},
        {1048576, "1.0MB"}, {5368709120, "5120.0MB"}};
    for (const auto& [n, want] : cases) EXPECT_EQ(text("formatSize", {Value(n)}), want) << n;
}

TEST_F(Funcs, TruncateCutsAtCharacterBoundaries) {
    // The limit counts bytes of the original text; the dots come on top, so a limit of 4 gives
    // seven characters. A text exactly as long as the limit is left alone. In "h\xC3\xA9llo" the é
    // takes bytes 2 and 3, so a cut at 2 goes back to 1, and a cut at 3 falls just after it.
    EXPECT_EQ(text("truncate", {Value("0123456789"), Value(10)}), "0123456789");
    EXPECT_EQ(text("truncate", {Value("0123456789"), Value(4)}), "0123...");
    EXPECT_EQ(text("truncate", {Value("h\xC3\xA9llo"), Value(2)}), "h...");  // é is not split
    EXPECT_EQ(text("truncate", {Value("h\xC3\xA9llo"), Value(3)}), "h\xC3\xA9...");
    EXPECT_EQ(text("truncate", {Value("abc"), Value(-1)}), "error: negative length -1");
}

// A name that begins with a character outside ASCII keeps that whole character (not upper-cased);
// only a byte that starts no UTF-8 character becomes U+FFFD.
TEST_F(Funcs, Initials) {
    // At most two words count, so the third in "mary  ann smith" is ignored, and the double space
    // between the first two adds no empty initial. Only ASCII letters are upper-cased.
    const std::pair<const char*, const char*> cases[] = {
        {"", "?"},
        {"ada lovelace", "AL"},
        {"ada", "A"},
        {" ada", " "},
        {"mary  ann smith", "MA"},
        {"\xC3\xA9mile zola", "\xC3\xA9Z"},                // émile zola -> éZ
        {"Zo\xC3\xAB \xC3\x85str\xC3\xB6m", "Z\xC3\x85"},  // Zoë Åström -> ZÅ
        {"\xE6\x9D\x8E\xE5\x9B\x9B", "\xE6\x9D\x8E"},      // one CJK word -> its first character
        {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80S"},   // a four-byte character stays whole
        {"\xFFoops", "\xEF\xBF\xBD"},                      // not UTF-8
        {"\xC3", "\xEF\xBF\xBD"},                          // a cut-off sequence
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(text("initials", {Value(name)}), want) << name;
}

TEST_F(Funcs, InitialsOr) {
    struct Case {
        const char* name;
        const char* addr;
        const char* want;
    };
    // The address is used only when the name is empty, and then only the part before the @, so
    // "example" never gives a letter. Dots, underscores and hyphens separate words just as spaces
    // do, and a separator with nothing after it adds nothing. The literal for ÉD is in two pieces
    // because D is a hex digit and would otherwise be read as part of the \x89 escape.
    const Case cases[] = {
        {"", "jane.doe@example.com", "JD"},
        {"", "jdoe@example.com", "J"},
        {"Mary Ann Smith", "x@y.z", "MA"},
        {"", "", "?"},
        {"john_smith", "", "JS"},
        {"ann-lee", "", "AL"},
        {"ann.", "", "A"},
        {"@host", "", "@"},
        {"\xC3\x89lodie Durand", "x@y.z",
         "\xC3\x89"
         "D"},                                             // Élodie Durand -> ÉD
        {"", "\xC3\xA9lise.roy@example.fr", "\xC3\xA9R"},  // élise.roy@ -> éR
        {"jean-\xC3\xA9tienne", "", "J\xC3\xA9"},          // the letter after a separator stays whole too
        {"", "\xC3\xBC@example.de", "\xC3\xBC"},           // ü@ -> ü
    };
    for (const auto& c : cases)
        EXPECT_EQ(text("initialsOr", {Value(c.name), Value(c.addr)}), c.want) << c.name << c.addr;
}

TEST_F(Funcs, ParseAddrs) {
    auto addrs = [&](Value v) { return call("parseAddrs", {std::move(v)}).toString(); };
    // Input that yields no address gives an empty list and never an error: JSON null, blank text,
    // JSON that is cut off, a value that is not a string, entries without usable fields, and a
    // name of the wrong type.
    EXPECT_EQ(addrs(Value("[]")), "[]");
    EXPECT_EQ(addrs(Value("null")), "[]");
    EXPECT_EQ(addrs(Value("  \n")), "[]");
    EXPECT_EQ(addrs(Value("[{\"name\": ")), "[]");
    EXPECT_EQ(addrs(Value(42)), "[]");
    EXPECT_EQ(addrs(Value("[{}]")), "[]");
    EXPECT_EQ(addrs(Value("[{\"name\": 5}]")), "[]");
    EXPECT_EQ(
        addrs(Value(
            R"([{"Name":" Ada@Example.com ","ADDRESS":"ada@example.com"},{"name":"Bo","address":""},null,{"address":"c@d"}])")),
        "[{ ada@example.com} {Bo } { c@d}]");
}

TEST_F(Funcs, DictSeqAndArithmetic) {
    // A last key without a value is dropped without an error.
    EXPECT_EQ(text("dict", {Value("a"), Value(1), Value("b")}), "map[a:1]");
    // Keys need not be strings, and when one is repeated the later value wins. The printed order
    // is sorted, with the number before the string, not the order of the arguments.
    EXPECT_EQ(text("dict", {Value("k"), Value(1), Value(7), Value(2), Value("k"), Value(3)}), "map[7:2 k:3]");
    EXPECT_EQ(text("seq", {Value(0)}), "[]");
    EXPECT_EQ(text("seq", {Value(3)}), "[1 2 3]");
    EXPECT_EQ(text("seq", {Value(-1)}), "error: negative count -1");
    EXPECT_EQ(text("add", {Value(2), Value(3)}), "5");
    EXPECT_EQ(text("sub", {Value(2), Value(3)}), "-1");
    EXPECT_EQ(text("dec", {Value(1)}), "0");
    // A string that looks like a number is not converted; the message names the argument's
    // position and the function.
    EXPECT_EQ(text("add", {Value("2"), Value(3)}),
              "error: wrong type for value; expected int; got string (argument 1 of add)");
    EXPECT_EQ(text("urlquery", {Value("a b&c/\xC3\xA9~")}), "a+b%26c%2F%C3%A9~");
    EXPECT_EQ(text("darkModeClass", {Value(true)}), "dark");
    EXPECT_EQ(text("darkModeClass", {Value(false)}), "");
}

TEST_F(Funcs, LabelColors) {
    // "work" is not one of the built-in slugs and gets the fallback colour, which is the same as
    // that of the inbox.
    const std::pair<const char*, const char*> cases[] = {
        {"inbox", "#03a9f4"},    {"starred", "#fbc02d"}, {"sent", "#4caf50"},  {"drafts", "#9e9e9e"},
        {"all-mail", "#607d8b"}, {"spam", "#f44336"},    {"trash", "#795548"}, {"work", "#03a9f4"}};
    for (const auto& [slug, want] : cases) EXPECT_EQ(text("labelColor", {Value(slug)}), want);
}

TEST_F(Funcs, FormatDateShortIsRelativeToTodayInTheDisplayZone) {
    struct Case {
        const char* now;
        const char* value;
        const char* want;
    };
    // There are three forms: the time alone for today, month, day and time for another day of this
    // year, and a date with its year otherwise. Days are compared in local time. At 05:30Z on
    // March 10 it is 00:30 in New York, so 04:45Z is 23:45 of the day before. At 07:15Z the clocks
    // have already jumped, so the hour is 3 and not 2.
    const Case cases[] = {
        // 2024-03-10 is the day New York moves to summer time.
        {"2024-03-10T05:30:00Z", "2024-03-10T04:45:00Z", "Mar 9, 11:45 PM"},  // 23:45 EST the day before
        {"2024-03-10T05:30:00Z", "2024-03-10T07:15:00Z", "3:15 AM"},          // after the jump
        {"2024-03-10T05:30:00Z", "2024-03-11T04:05:00Z", "Mar 11, 12:05 AM"},
        // Same local day although the UTC dates differ.
        {"2024-03-11T03:30:00Z", "2024-03-10T23:00:00Z", "7:00 PM"},
        {"2024-03-10T05:30:00Z", "2023-12-31T12:00:00Z", "Dec 31, 2023"},
    };
    for (const auto& c : cases) {
        clock_.set(at(c.now));
        EXPECT_EQ(text("formatDateShort", {Value(at(c.value))}), c.want) << c.now << " " << c.value;
    }
    EXPECT_EQ(text("formatDateShort", {Value(qv::zeroTime())}), "");
    // A date given as text is not parsed; it is treated like null and the zero time.
    EXPECT_EQ(text("formatDateShort", {Value("2024-01-01")}), "");
    EXPECT_EQ(text("formatDateShort", {Value()}), "");
}

TEST_F(Funcs, FormatDateAndCoalesceDate) {
    EXPECT_EQ(text("formatDate", {Value(at("2024-06-01T14:05:00Z"))}), "Jun 1, 2024 10:05 AM");
    EXPECT_EQ(text("formatDate", {Value(qv::zeroTime())}), "");
    Value t(at("2024-06-01T14:05:00Z"));
    // Null, the zero time and a string are passed over, and the first real time wins, so the date
    // from 2020 is never considered.
    Value got =
        call("coalesceDate", {Value(), Value(qv::zeroTime()), Value("x"), t, Value(at("2020-01-01T00:00:00Z"))});
    // Has to stop the test on a mismatch, because time() below is only meaningful for this kind.
    ASSERT_EQ(got.kind(), Value::Kind::Time);
    EXPECT_EQ(got.time().t, t.time().t);
    EXPECT_EQ(got.time().zone, nullptr);  // returned unchanged, not converted
    // With no usable time the result is null rather than a zero time.
    EXPECT_TRUE(call("coalesceDate", {Value(), Value(1)}).isNull());
}

// A table built without a zone shows times in the display zone, found at the first time shown.
TEST_F(Funcs, WithoutAZoneTimesShowInTheDisplayZoneFoundAtFirstUse) {
    // The context is filled by hand because table() would put the New York zone into it. The table
    // is built before the variable is set, so a Tokyo time in the result can only come from a
    // lookup made during the call.
    FuncContext ctx;
    ctx.clock = &clock_;
    FuncMap m = qv::tmpl::templateFuncs(std::move(ctx));
    ::setenv("DISPLAY_TZ", "Asia/Tokyo", 1);
    // Kept in a named vector because Args does not take over the values but is built from a
    // pointer to them.
    std::vector<Value> args{Value(at("2024-06-01T14:05:00Z"))};
    auto got = m.find("formatDate")->fn(qv::tmpl::Args(args.data(), args.size()));
    ::unsetenv("DISPLAY_TZ");
    // Checked only after the variable has been removed again; a failing ASSERT returns at once and
    // would leave it set for later tests. 14:05Z is 23:05 in Tokyo.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().toString(), "Jun 1, 2024 11:05 PM");
}

TEST_F(Funcs, FormatInviteTime) {
    struct Case {
        const char* start;
        const char* end;
        bool allDay;
        const char* want;
    };
    // The end of an all-day event is exclusive: local midnight on June 4 shows as June 3, while an
    // end at 23:00 on the first day gives the "All day" form. For timed events, a missing end or
    // one before the start leaves the start with its zone abbreviation, EDT or EST by season. An
    // end within the same minute leaves just the start, and an end on another day puts a date on
    // both sides.
    const Case cases[] = {
        {"2024-06-01T04:00:00Z", "2024-06-02T04:00:00Z", true, "Sat, Jun 1, 2024 \xE2\x80\x93 Sat, Jun 1, 2024"},
        {"2024-06-01T04:00:00Z", "2024-06-04T04:00:00Z", true, "Sat, Jun 1, 2024 \xE2\x80\x93 Mon, Jun 3, 2024"},
        {"2024-06-01T04:00:00Z", "2024-06-02T03:00:00Z", true, "Sat, Jun 1, 2024 \xC2\xB7 All day"},
        {"2024-06-01T14:00:00Z", "2024-06-01T13:00:00Z", false, "Sat, Jun 1, 2024 \xC2\xB7 10:00 AM (EDT)"},
        {"2024-12-01T15:00:00Z", "", false, "Sun, Dec 1, 2024 \xC2\xB7 10:00 AM (EST)"},
        {"2024-06-01T14:00:00Z", "2024-06-01T15:30:00Z", false,
         "Sat, Jun 1, 2024 \xC2\xB7 10:00 AM \xE2\x80\x93 11:30 AM"},
        {"2024-06-01T14:00:00Z", "2024-06-01T14:00:30Z", false, "Sat, Jun 1, 2024 \xC2\xB7 10:00 AM"},
        {"2024-06-01T14:00:00Z", "2024-06-02T13:00:00Z", false,
         "Sat, Jun 1, 10:00 AM \xE2\x80\x93 Sun, Jun 2, 9:00 AM"},
    };
    for (const auto& c : cases) {
        // An empty string in the table stands for an event without an end and is passed on as
        // null.
        Value end = *c.end ? Value(at(c.end)) : Value();
        EXPECT_EQ(text("formatInviteTime", {Value(at(c.start)), end, Value(c.allDay)}), c.want) << c.start;
    }
    EXPECT_EQ(text("formatInviteTime", {Value(), Value(), Value(false)}), "");
}

TEST_F(Funcs, CalendarFunctionsUseTheTimesOwnZone) {
    const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
    // The zone travels inside the value, so it is this one that counts and not the New York zone
    // of the table.
    Value t(ZonedTime{at("2024-06-01T22:30:00Z"), berlin});  // 00:30 on June 2 in Berlin
    EXPECT_EQ(text("eventTimeStr", {t}), "12:30 AM");
    EXPECT_EQ(text("eventDateStr", {t}), "2024-06-02T00:30");
    EXPECT_EQ(text("monthName", {t}), "June 2024");
    EXPECT_EQ(text("dayNum", {t}), "2");
    EXPECT_EQ(text("dayStr", {t}), "Sunday, June 2, 2024");
    EXPECT_EQ(text("dateOnly", {t}), "2024-06-02");
    // The same instant without a zone is read as UTC, which puts it on the day before.
    Value utc(at("2024-06-01T22:30:00Z"));
    EXPECT_EQ(text("dateOnly", {utc}), "2024-06-01");
    // The range runs from the first to the last entry, each in its own zone. That is why one
    // instant, given twice, prints as two different days here.
    EXPECT_EQ(text("weekRange", {Value::list({utc, t})}), "Jun 1 \xE2\x80\x93 Jun 2, 2024");
    EXPECT_EQ(text("weekRange", {Value::list({})}), "");
}

TEST_F(Funcs, FormatTimeRange) {
    // These times carry no zone and are shown as UTC: 09:00Z prints as 9:00 AM, where New York
    // time would give 5:00 AM. Dates are added only when the two ends fall on different days, as
    // with a and c.
    Value a(at("2024-06-01T09:00:00Z")), b(at("2024-06-01T10:30:00Z")), c(at("2024-06-02T01:00:00Z"));
    EXPECT_EQ(text("formatTimeRange", {a, b, Value(true)}), "All day");
    EXPECT_EQ(text("formatTimeRange", {a, b, Value(false)}), "9:00 AM - 10:30 AM");
    EXPECT_EQ(text("formatTimeRange", {a, c, Value(false)}), "Jun 1 9:00 AM - Jun 2 1:00 AM");
}

TEST_F(Funcs, MonthsWeekdaysAndToday) {
    // The result is a year and a two-digit month, and stepping past either end of the year changes
    // the year as well. monthNum, by contrast, does not pad its number.
    EXPECT_EQ(text("prevMonth", {Value(2024), Value(1)}), "2023-12");
    EXPECT_EQ(text("nextMonth", {Value(2024), Value(12)}), "2025-01");
    EXPECT_EQ(text("prevMonth", {Value(2024), Value(5)}), "2024-04");
    EXPECT_EQ(text("monthNum", {Value(7)}), "7");
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Weekdays count from 0 for Sunday to 6 for Saturday; 7 is an error and does not wrap round to
    // Sunday.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(text("weekdayShort", {Value(i)}), days[i]);
    EXPECT_EQ(text("weekdayShort", {Value(7)}), "error: invalid weekday 7");
    clock_.set(at("2024-03-11T03:30:00Z"));  // 23:30 on March 10 in New York
    // 05:00Z on March 10 is midnight in New York, the first moment of that day. A day later the
    // same UTC time is already 1:00 AM on March 11, after the fake now of 23:30.
    EXPECT_EQ(text("isToday", {Value(at("2024-03-10T05:00:00Z"))}), "true");
    EXPECT_EQ(text("isToday", {Value(at("2024-03-11T05:00:00Z"))}), "false");
}

TEST_F(Funcs, SpamScores) {
    // A missing score counts as 0, so it is below a threshold of 5. A score equal to the threshold
    // belongs to "GE" and not to "LT", so exactly one of the two holds.
    EXPECT_EQ(text("spamScoreVal", {Value()}), "0");
    EXPECT_EQ(text("spamScoreVal", {Value(7)}), "7");
    EXPECT_EQ(text("spamScoreGE", {Value(), Value(5)}), "false");
    EXPECT_EQ(text("spamScoreGE", {Value(5), Value(5)}), "true");
    EXPECT_EQ(text("spamScoreLT", {Value(), Value(5)}), "true");
    EXPECT_EQ(text("spamScoreLT", {Value(5), Value(5)}), "false");
    EXPECT_EQ(text("spamScoreLT", {Value(4), Value(5)}), "true");
}

TEST_F(Funcs, JSONForScripts) {
    Value s = call("jsonStr", {Value("</script>&\xE2\x80\xA8")});
    EXPECT_EQ(s.kind(), Value::Kind::JS);
    EXPECT_EQ(s.text(), "\"\\u003c/script\\u003e\\u0026\\u2028\"");
    EXPECT_EQ(text("jsonBool", {Value(true)}), "true");
    // A record keeps the order in which its fields were given, here B before A, unlike a map,
    // whose keys are sorted.
    EXPECT_EQ(text("jsonEncode", {Value::record({{"B", 1}, {"A", Value::list({Value("<")})}})}),
              "{\"B\":1,\"A\":[\"\\u003c\"]}");
    // JSON has no form for NaN; the result is empty text and not an error.
    EXPECT_EQ(text("jsonEncode", {Value(std::nan(""))}), "");
    // An empty list becomes null and not [], the same as a missing one, so the reading script has
    // to accept null.
    EXPECT_EQ(text("jsonLabels", {Value::list({})}), "null");
    EXPECT_EQ(text("jsonLabels", {Value()}), "null");
    Label l;
    l.ID = 3;
    l.Email = "a@b";
    l.Name = "Work";
    l.Slug = "work";
    l.Color = "#fff";
    Label child = l;
    child.ID = 4;
    child.ParentID = 3;
    child.UnreadCount = 2;
    // A parent is written as an object with Int64 and Valid, and a label without one gets 0 and
    // false. unread_count appears only when it is not zero, which is why only the child has it.
    EXPECT_EQ(text("jsonLabels", {Value::list({qv::tmpl::toValue(l), qv::tmpl::toValue(child)})}),
              "[{\"id\":3,\"email\":\"a@b\",\"name\":\"Work\",\"slug\":\"work\",\"color\":\"#fff\",\"is_system\":false,"
              "\"is_hidden\":false,\"sort_order\":0,\"parent_id\":{\"Int64\":0,\"Valid\":false}},"
              "{\"id\":4,\"email\":\"a@b\",\"name\":\"Work\",\"slug\":\"work\",\"color\":\"#fff\",\"is_system\":false,"
              "\"is_hidden\":false,\"sort_order\":0,\"parent_id\":{\"Int64\":3,\"Valid\":true},\"unread_count\":2}]");
}

TEST_F(Funcs, LabelParentsAndFilters) {
    struct Case {
        std::optional<int64_t> parent;
        const char *has, *id, *orZero;
    };
    // Only a positive number counts as a parent. For -3, hasParent is false and parentIDOrZero
    // gives 0, while parentID hands back the number as stored; without a parent it gives 0.
    const Case cases[] = {
        {std::nullopt, "false", "0", "0"}, {0, "false", "0", "0"}, {-3, "false", "-3", "0"}, {5, "true", "5", "5"}};
    for (const auto& c : cases) {
        Value l = label(1, "x", c.parent);
        EXPECT_EQ(text("hasParent", {l}), c.has);
        EXPECT_EQ(text("parentID", {l}), c.id);
        EXPECT_EQ(text("parentIDOrZero", {l}), c.orZero);
    }
    Value all = Value::list({label(1, "inbox", {}, true), label(2, "work"), label(3, "sent", {}, true)});
    // Joins the names in list order, so the comparison also shows that filtering keeps the order.
    // Each entry must have a Name, because the result of find() is used without a check.
    auto names = [](const Value& list) {
        std::string s;
        for (const auto& l : list.items()) s += l.find("Name")->text() + ",";
        return s;
    };
    EXPECT_EQ(names(call("userLabels", {all})), "work,");
    EXPECT_EQ(names(call("systemLabels", {all})), "inbox,sent,");
}

TEST_F(Funcs, BuildLabelTree) {
    // C's parent is not in the list; B is listed before its parent; X and Y form a cycle; S is its own parent.
    Value labels = Value::list({label(2, "A/B", 1), label(1, "A"), label(3, "C", 99), label(5, "X", 6),
                                label(6, "Y", 5), label(7, "S", 7), label(8, "A/B/D", 2)});
    // Of the seven labels only A and C become roots. C is one because its parent 99 is unknown. X,
    // Y and S each name a parent that is in the list, so they are no roots, and as no root leads
    // to them they are missing from the tree.
    Value roots = call("buildLabelTree", {labels});
    ASSERT_EQ(roots.kind(), Value::Kind::List);
    // The indexing below relies on this count, so a mismatch must end the test here.
    ASSERT_EQ(roots.items().size(), 2u);
    const Value& a = roots.items()[0];
    // The display name is the part after the last slash, so "A/B/D" shows as "D", while Name keeps
    // the full path.
    EXPECT_EQ(a.find("DisplayName")->text(), "A");
    // A node offers the label's fields both directly and under Label, so templates can use either
    // way.
    EXPECT_EQ(a.find("Label")->find("Name")->text(), "A");
    EXPECT_EQ(a.find("ID")->integer(), 1);
    // B came before A in the input and is still found under it, so the order of the list does not
    // matter for linking.
    ASSERT_EQ(a.find("Children")->items().size(), 1u);
    const Value& b = a.find("Children")->items()[0];
    EXPECT_EQ(b.find("DisplayName")->text(), "B");
    EXPECT_EQ(b.find("Name")->text(), "A/B");
    ASSERT_EQ(b.find("Children")->items().size(), 1u);
    EXPECT_EQ(b.find("Children")->items()[0].find("DisplayName")->text(), "D");
    const Value& c = roots.items()[1];
    EXPECT_EQ(c.find("DisplayName")->text(), "C");
    EXPECT_TRUE(c.find("Children")->items().empty());
}

TEST_F(Funcs, LabelTreeRendersThroughARecursiveTemplate) {
    // Inside the range, dot is the current label and $ is the argument of this template call. The
    // current slug therefore has to be put into a new dict at every level, or the nested lists
    // could not mark the selected label.
    const char* text =
        R"({{define "label_tree"}}{{range .Labels}}<li data-id="{{.ID}}" class="{{if eq .Slug $.CurrentLabelSlug}}on{{end}}">{{.DisplayName}})"
        R"({{if .Children}}<ul>{{template "label_tree" (dict "Labels" .Children "CurrentLabelSlug" $.CurrentLabelSlug)}}</ul>{{end}}</li>{{end}}{{end}})"
        R"({{define "sidebar"}}<ul>{{template "label_tree" (dict "Labels" (buildLabelTree .Labels) "CurrentLabelSlug" .Slug)}}</ul>{{end}})";
    auto set = Set::parse("root", text, table());
    ASSERT_TRUE(set.ok()) << set.error().message;
    Value data = Value::record({{"Labels", Value::list({label(1, "Work"), label(2, "Work/Projects", 1),
                                                        label(3, "Work/Projects/Alpha", 2), label(4, "Personal")})},
                                {"Slug", "Work/Projects/Alpha"}});
    // Only Alpha's slug equals the current one, so just that entry has the class "on"; its
    // ancestors get an empty class.
    EXPECT_EQ(
        set->render("sidebar", data).value(),
        "<ul><li data-id=\"1\" class=\"\">Work<ul><li data-id=\"2\" class=\"\">Projects<ul>"
        "<li data-id=\"3\" class=\"on\">Alpha</li></ul></li></ul></li><li data-id=\"4\" class=\"\">Personal</li></ul>");
}

TEST_F(Funcs, RenderErrorsFromFunctionsAbortTheTemplate) {
    // Parsing succeeds because argument values are checked only when the function runs. Rendering
    // stops at the first failing call, truncate, so the bad weekday at the end is never reached,
    // and the error names the function.
    auto set = Set::parse("page", "<p>{{truncate .S -1}}</p>{{range seq .N}}x{{end}}{{weekdayShort 9}}", table());
    ASSERT_TRUE(set.ok()) << set.error().message;
    auto out = set->render("page", Value::record({{"S", "abc"}, {"N", 2}}));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message.find("error calling truncate: negative length -1"), std::string::npos);
    auto dict = Set::parse("d", "{{len (dict \"a\" 1 \"b\")}}", table());
    ASSERT_TRUE(dict.ok());
    // The last key has no value and is dropped, so the dict holds one entry.
    EXPECT_EQ(dict->render("d", Value()).value(), "1");
}

TEST_F(Funcs, MailDisplay) {
    EXPECT_EQ(text("iconMapHTML", {Value("Room <1> & \"B\"")}), "Room &lt;1&gt; &amp; &#34;B&#34;");
    // When the text contains a URL, all of it becomes a single link. The address ends at the
    // space, so "now" is part of the label but not of the href. Both the href and the label are
    // escaped, and the icon comes first.
    EXPECT_EQ(
        text("iconMapHTML", {Value("Call https://meet.example/x?a=1&b=2 now")}),
        "<a href=\"https://meet.example/x?a=1&amp;b=2\" class=\"text-blue-600 dark:text-blue-400 "
        "hover:underline inline-flex items-center gap-1\" target=\"_blank\" rel=\"noopener noreferrer\"><svg class=\"w-4 h-4 inline\" fill=\"none\" "
        "stroke=\"currentColor\" viewBox=\"0 0 24 24\"><path stroke-linecap=\"round\" stroke-linejoin=\"round\" "
        "stroke-width=\"2\" d=\"M15 10l4.553-2.276A1 1 0 0121 8.618v6.764a1 1 0 01-1.447.894L15 14M5 18h8a2 2 0 "
        "002-2V8a2 2 0 00-2-2H5a2 2 0 00-2 2v8a2 2 0 002 2z\"/></svg>Call https://meet.example/x?a=1&amp;b=2 now</a>");
    // Links get a target and a rel, but one that already names a target stays as written. In a
    // self-closing tag the new attributes go before the slash.
    Value safe =
        call("safeHTML", {Value("<a href=\"https://x\">x</a><A\nhref='#top'>t</A><a target=\"_self\" href=\"y\"/>")});
    // The HTML kind is what lets a template insert this without escaping it again.
    EXPECT_EQ(safe.kind(), Value::Kind::HTML);
    EXPECT_EQ(safe.text(),
              "<a href=\"https://x\" target=\"_blank\" rel=\"noopener noreferrer\">x</a><A\nhref='#top'>t</A>"
              "<a target=\"_self\" href=\"y\"/>");
    EXPECT_EQ(text("safeHTML", {Value("<p>no links</p>")}), "<p>no links</p>");
    EXPECT_EQ(text("safeHTML", {Value("<a href=\"x\"/>")}),
              "<a href=\"x\" target=\"_blank\" rel=\"noopener noreferrer\"/>");

    // The mail functions refuse to run without the sanitiser.
    EXPECT_EQ(text("safeHTMLNoImages", {Value("<p>x</p>")}), "error: mail sanitiser not configured");
    FuncContext mail;
    mail.sanitizeMail = [](std::string_view html) { return "[clean]" + std::string(html); };
    // Replaces the first "cid:a", five characters long, with a path that ends in the id, so the
    // output shows that the function passed on its first argument: 12 gives "/api/attachments/12".
    mail.rewriteCIDRefs = [](int64_t id, std::string_view html) {
        std::string s(html);
        auto p = s.find("cid:a");
        if (p != std::string::npos) s.replace(p, 5, "/api/attachments/" + std::to_string(id));
        return s;
    };
    // Remote images, including those that start with "//", have src renamed to data-src, so a
    // browser does not fetch them. The attribute is found in capitals too and its quotes are kept,
    // while the local image is left alone. Links are treated as in safeHTML.
    EXPECT_EQ(text("safeHTMLNoImages",
                   {Value("<img src=\"https://t.example/p.gif\"><img SRC='//cdn/x'><img src=\"/local.png\">"
                          "<a href=\"h\">l</a>")},
                   mail),
              "[clean]<img data-src=\"https://t.example/p.gif\"><img data-src='//cdn/x'><img src=\"/local.png\">"
              "<a href=\"h\" target=\"_blank\" rel=\"noopener noreferrer\">l</a>");
    EXPECT_EQ(text("safeHTMLWithCID", {Value(12), Value("<img src=\"cid:a\">")}, mail),
              "[clean]<img src=\"/api/attachments/12\">");
}

}  // namespace tmpl_funcs_test
