/*
 * Follows a search query through its two steps: Parse turns the typed words into a ParsedQuery,
 * and BuildSQL turns that into joins, a condition and a list of bound values. One table compares
 * the parsed fields, and a second runs both steps and compares the exact SQL text. Values are
 * bound by position, so their order is checked as strictly as the text. The single tests at the
 * end build a ParsedQuery by hand or select the SQLite dialect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "mail/search/query.hpp"
#include "util/text.hpp"

namespace search_query_test {
namespace {

using qv::mail::search::BuildSQL;
using qv::mail::search::Parse;
using qv::mail::search::ParsedQuery;
using qv::sql::Value;

// Works in UTC, so a date without a time means midnight UTC.
qv::Time at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return qv::Time{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s};
}

struct ParseCase {
    const char* query;
    ParsedQuery want;
};
// A case is named by its query (the test's name in CTest), never by its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << qv::text::quote(c.query); }

// Starts from a default ParsedQuery, so a case states only the fields its query sets and the rest
// are expected to be untouched.
ParsedQuery pq(std::function<void(ParsedQuery&)> f) {
    ParsedQuery q;
    f(q);
    return q;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Fields are compared one by one so that a failure names the field. A field added to ParsedQuery
// goes unchecked until it gets a line here.
TEST_P(ParseTable, ReadsQuery) {
    const auto& c = GetParam();
    const ParsedQuery got = Parse(c.query);
    EXPECT_EQ(got.Fulltext, c.want.Fulltext);
    EXPECT_EQ(got.From, c.want.From);
    EXPECT_EQ(got.To, c.want.To);
    EXPECT_EQ(got.Subject, c.want.Subject);
    EXPECT_EQ(got.Label, c.want.Label);
    EXPECT_EQ(got.IsUnread, c.want.IsUnread);
    EXPECT_EQ(got.IsRead, c.want.IsRead);
    EXPECT_EQ(got.IsStarred, c.want.IsStarred);
    EXPECT_EQ(got.HasAttachment, c.want.HasAttachment);
    EXPECT_EQ(got.After, c.want.After);
    EXPECT_EQ(got.Before, c.want.Before);
    EXPECT_EQ(got.HasFilters(), c.want.HasFilters());
}

// A known operator with nothing after its colon takes the next word ("from: billing"), while an
// unknown one such as "cc:" stays search text. Labels are lower-cased, and some words are keywords
// under both label: and is:, so "unread" sets a flag and "all" becomes the label all-mail.
// Contradictory flags are all kept: "is:unread is:read" sets both. In the lambdas the comma joins
// two complete assignments.
INSTANTIATE_TEST_SUITE_P(
    Queries, ParseTable,
    ::testing::Values(ParseCase{"", {}}, ParseCase{" \t\u3000 ", {}},
                      // Every word ignored: no criterion.
                      ParseCase{"after:yesterday is:nothing has:pictures", {}},
                      ParseCase{"hello   world", pq([](auto& q) { q.Fulltext = "hello world"; })},
                      // Only the space separates words; a tab stays inside one.
                      ParseCase{"a\tb c", pq([](auto& q) { q.Fulltext = "a\tb c"; })},
                      ParseCase{"FROM:Billing", pq([](auto& q) { q.From = "Billing"; })},
                      ParseCase{"from: billing", pq([](auto& q) { q.From = "billing"; })},
                      ParseCase{"cc: billing", pq([](auto& q) { q.Fulltext = "cc: billing"; })},
                      ParseCase{":x y", pq([](auto& q) { q.Fulltext = ":x y"; })},
                      ParseCase{"subject:\"quarterly report\" x",
                                pq([](auto& q) { q.Subject = "quarterly report", q.Fulltext = "x"; })},
                      ParseCase{"from:\"Ann Lee\"", pq([](auto& q) { q.From = "Ann Lee"; })},
                      // The value keeps its own colons; an unclosed quote runs to the end.
                      ParseCase{"subject:Re: hi", pq([](auto& q) { q.Subject = "Re:", q.Fulltext = "hi"; })},
                      ParseCase{"\"open quote runs on", pq([](auto& q) { q.Fulltext = "open quote runs on"; })},
                      ParseCase{"to:bob@example.org", pq([](auto& q) { q.To = "bob@example.org"; })},
                      ParseCase{"label:Work", pq([](auto& q) { q.Label = "work"; })},
                      ParseCase{"label:Sent", pq([](auto& q) { q.Label = "sent"; })},
                      ParseCase{"label:unread", pq([](auto& q) { q.IsUnread = true; })},
                      ParseCase{"label:all", pq([](auto& q) { q.Label = "all-mail"; })},
                      ParseCase{"is:all", pq([](auto& q) { q.Label = "all-mail"; })},
                      ParseCase{"is:Starred is:unread is:read",
                                pq([](auto& q) { q.IsStarred = q.IsUnread = q.IsRead = true; })},
                      ParseCase{"has:Attachments", pq([](auto& q) { q.HasAttachment = true; })},
                      // Later operators of one kind replace earlier ones.
                      ParseCase{"from:a from:b label:x is:spam", pq([](auto& q) { q.From = "b", q.Label = "spam"; })},
                      ParseCase{"before:2024-03-01", pq([](auto& q) { q.Before = at(2024, 3, 1); })},
                      ParseCase{"after:2024-03-01T10:20:30", pq([](auto& q) { q.After = at(2024, 3, 1, 10, 20, 30); })},
                      // Not dates: wrong widths, impossible days, extra text, 24-hour overflow.
                      ParseCase{"after:2024-3-1 after:2023-02-29 after:2024-03-01Z after:2024-03-01T24:00:00", {}},
                      ParseCase{"before:", {}}, ParseCase{"is: starred", pq([](auto& q) { q.IsStarred = true; })}));

// args lists the values in the order of their placeholders, those of the joins first and then
// those of the condition.
struct BuildCase {
    const char* query;
    std::string joins;
    std::string where;
    std::vector<Value> args;
};
// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// one as BuildCase.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << qv::text::quote(c.query); }

class BuildTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTable, WritesFixedSQLAndBindsEveryValue) {
    const auto& c = GetParam();
    // The address has to equal kUser, which is declared further down and appears in the expected
    // values.
    const auto parts = BuildSQL(Parse(c.query), "u@example.org");
    EXPECT_EQ(parts.joins, c.joins);
    EXPECT_EQ(parts.where, c.where);
    EXPECT_EQ(parts.args, c.args);
}

const std::string kUser = "u@example.org";
// Each join is tied to the account by a placeholder of its own, so every join adds one more copy
// of the address to args.
const std::string kFlagsJoin = "JOIN message_flags mf_flags ON m.id = mf_flags.message_id AND mf_flags.email = ?";
const std::string kLabelJoins =
    "JOIN message_labels ml_label ON m.id = ml_label.message_id AND ml_label.email = ?\n"
    "JOIN labels l_label ON ml_label.label_id = l_label.id";

// One pattern is bound once for every column it is compared with: four times for free text, twice
// for from:. "label:Work is:read is:starred" binds the address for the label join, the flags join
// and the condition, and only then "work". The flags is:read and is:unread also leave out archived
// mail. before: compares with <= against midnight, so 2024-03-01 includes that instant but nothing
// later that day.
INSTANTIATE_TEST_SUITE_P(
    Queries, BuildTable,
    ::testing::Values(
        BuildCase{"label:all", "", "m.email = ?", {kUser}},
        BuildCase{
            "hello   world",
            "",
            "m.email = ? AND (m.subject LIKE ? COLLATE utf8mb4_uca1400_ai_ci OR m.from_address LIKE ? COLLATE "
            "utf8mb4_uca1400_ai_ci OR m.from_name LIKE ? COLLATE utf8mb4_uca1400_ai_ci OR m.body_text LIKE ? COLLATE "
            "utf8mb4_uca1400_ai_ci)",
            {kUser, "%hello world%", "%hello world%", "%hello world%", "%hello world%"}},
        // "starred" is a keyword, so the label operator sets the flag; one flags join serves both.
        BuildCase{"label:starred is:unread",
                  kFlagsJoin,
                  "m.email = ? AND mf_flags.is_read = FALSE AND "
                  "(mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL) AND mf_flags.is_starred = TRUE",
                  {kUser, kUser}},
        BuildCase{"label:Work is:read is:starred",
                  kLabelJoins + "\n" + kFlagsJoin,
                  "m.email = ? AND l_label.slug = ? AND mf_flags.is_read = TRUE AND "
                  "(mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL) AND mf_flags.is_starred = TRUE",
                  {kUser, kUser, kUser, "work"}},
        // A quote, a wildcard and SQL text in the query stay data.
        BuildCase{"from:\"O'Brien\" to:50%_off subject:\"x' OR 1=1 --\" has:attachment",
                  "",
                  "m.email = ? AND (m.from_address LIKE ? COLLATE utf8mb4_uca1400_ai_ci OR m.from_name LIKE ? "
                  "COLLATE utf8mb4_uca1400_ai_ci) AND m.to_address LIKE ? COLLATE utf8mb4_uca1400_ai_ci AND "
                  "m.subject LIKE ? COLLATE utf8mb4_uca1400_ai_ci AND m.has_attachments = TRUE",
                  {kUser, "%O'Brien%", "%O'Brien%", "%50%_off%", "%x' OR 1=1 --%"}},
        BuildCase{"after:2024-01-01 before:2024-03-01",
                  "",
                  "m.email = ? AND m.date >= ? AND m.date <= ?",
                  {kUser, at(2024, 1, 1), at(2024, 3, 1)}}));

// Parse turns "label:starred" into the IsStarred flag, so this label has to be set by hand. Its
// join already reads message_flags, and the unread condition must use the alias mf_label instead
// of joining that table a second time.
TEST(BuildSQL, StarredLabelUsesItsFlagsJoinForTheFlagConditions) {
    ParsedQuery q;
    q.Label = "starred";
    q.IsUnread = true;
    const auto parts = BuildSQL(q, kUser);
    EXPECT_EQ(parts.joins, "JOIN message_flags mf_label ON m.id = mf_label.message_id AND mf_label.email = ?");
    EXPECT_EQ(parts.where,
              "m.email = ? AND mf_label.is_starred = TRUE AND mf_label.is_read = FALSE AND "
              "(mf_label.is_archived = FALSE OR mf_label.is_archived IS NULL)");
    EXPECT_EQ(parts.args, (std::vector<Value>{kUser, kUser}));
    // Tells how many leading args belong to the joins; the second address is for the condition.
    EXPECT_EQ(parts.joinArgCount, 1u);
}

// An empty query is still limited to one account, so mail of other accounts cannot match.
TEST(BuildSQL, ConditionAlwaysStartsWithTheAccount) {
    const auto parts = BuildSQL(ParsedQuery{}, "a@b.c");
    EXPECT_EQ(parts.joins, "");
    EXPECT_EQ(parts.where, "m.email = ?");
    EXPECT_EQ(parts.args, std::vector<Value>{Value("a@b.c")});
    EXPECT_EQ(parts.joinArgCount, 0u);
}

// The pattern is lower-cased and loses its accents before it is bound, so ÉCOLE becomes %ecole%. A
// function call replaces the LIKE with collation that the default dialect writes, and the order of
// the bound values stays the same.
TEST(BuildSQL, SQLiteFoldsThePatternForItsSearchMatch) {
    const auto parts = BuildSQL(Parse("subject:ÉCOLE"), kUser, qv::sql::Dialect::SQLite);
    EXPECT_EQ(parts.where, "m.email = ? AND qv_search_like(m.subject, ?)");
    EXPECT_EQ(parts.args, (std::vector<Value>{kUser, "%ecole%"}));
}

}  // namespace

}  // namespace search_query_test
