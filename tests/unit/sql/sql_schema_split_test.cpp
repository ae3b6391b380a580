// The statement splitter, the embedded schema texts and the added-column list.
#include <gtest/gtest.h>

#include "sql/normalize.hpp"
#include "sql/schema.hpp"

using qv::sql::splitSQLStatements;
using Statements = std::vector<std::string>;

namespace sql_schema_split_test {
namespace {

struct SplitCase {
    const char* name;
    std::string text;
    Statements want;
};
// Printed by its name, so the case's CTest name stays the same from build to build.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSQLStatements : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSQLStatements, SplitsAtLineEndsOutsideQuotes) {
    EXPECT_EQ(splitSQLStatements(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSQLStatements,
    ::testing::Values(
        SplitCase{"empty", "", {}}, SplitCase{"blank_lines", "\n  \n\t\n", {}},
        SplitCase{"two_on_one_line", "SELECT 1; SELECT 2;\n", {"SELECT 1; SELECT 2;"}},
        SplitCase{"several_lines",
                  "CREATE TABLE t (\n  a INT\n);\nSELECT 1;\n",
                  {"CREATE TABLE t (\n  a INT\n);", "SELECT 1;"}},
        SplitCase{
            "semicolon_in_quote_at_line_end", "INSERT INTO t VALUES ('a;\nb');\n", {"INSERT INTO t VALUES ('a;\nb');"}},
        SplitCase{"backslash_quote_does_not_count", "SELECT 'it\\'s;\nstill';\n", {"SELECT 'it\\'s;\nstill';"}},
        SplitCase{"doubled_quote_counts_twice", "SELECT 'it''s';\nSELECT 2;\n", {"SELECT 'it''s';", "SELECT 2;"}},
        SplitCase{"comment_line_dropped_even_in_quote", "SELECT 'a\n-- not text;\nb';\n", {"SELECT 'a\nb';"}},
        SplitCase{"indented_comment_line_dropped", "  -- it's a comment;\nSELECT 1;\n", {"SELECT 1;"}},
        SplitCase{"trailing_comment_stays_and_its_quotes_count",
                  "SELECT 1; -- it's\nSELECT 2;\n-- '\nSELECT 3; -- '\n",
                  {"SELECT 1; -- it's\nSELECT 2;\nSELECT 3; -- '"}},
        SplitCase{"last_without_semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1;", "SELECT 2"}},
        SplitCase{"semicolon_followed_by_blanks", "SELECT 1;  \r\nSELECT 2;", {"SELECT 1;", "SELECT 2;"}},
        SplitCase{"double_quotes_and_backquotes_ignored",
                  "SELECT \"'\", `;`;\nSELECT 2;\n",
                  {"SELECT \"'\", `;`;\nSELECT 2;"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaTexts, SplitIntoTheirStatementCounts) {
    const Statements sqlite = splitSQLStatements(qv::sql::sqliteSchemaText());
    const Statements mysql = splitSQLStatements(qv::sql::mysqlSchemaText());
    EXPECT_EQ(sqlite.size(), 154u);  // 135, the six child-table indexes the trash purge needs, the undated-list index,
                                     // three today-count indexes, the chat unread and participant-list indexes, the
                                     // files area's two tables, the note image links and their index, the one
                                     // current message per mailbox UID, the mail loops' holders, the contacts'
                                     // unique address key
    EXPECT_EQ(mysql.size(), 115u);   // 104 and the mailbox places' kept server flags and inbox exemption, the
                                     // calendar events' status, the jobs' node and lease, the current UID column
                                     // and its unique index, the holders, the contacts' address key and its
                                     // unique index
    for (const auto* list : {&sqlite, &mysql})
        for (const auto& s : *list) EXPECT_EQ(s.back(), ';') << s.substr(0, 60);
}

TEST(SchemaTexts, AddedColumnListHoldsItsRowsInOrder) {
    const auto& list = qv::sql::sqliteAddedColumns();
    std::vector<std::string> got;
    for (const auto& c : list) got.push_back(c.Table + "." + c.Column);
    EXPECT_EQ(got, (Statements{"user_settings.sort_order",
                               "user_settings.notifications_enabled",
                               "user_settings.chat_sound",
                               "notes.kind",
                               "notes.folder_id",
                               "note_folders.parent_id",
                               "user_settings.chat_upload_types",
                               "user_settings.chat_notify_scope",
                               "push_devices.chat_notify_scope",
                               "scheduled_emails.attachments_json",
                               "users.pwd_epoch",
                               "chat_attachments.uploaded_by",
                               "calendar_events.long_span",
                               "message_mailboxes.server_seen",
                               "message_mailboxes.server_flagged",
                               "message_mailboxes.inbox_exempt",
                               "calendar_events.status",
                               "imap_outbox.claimed_by",
                               "imap_outbox.lease_until",
                               "contacts.contact_email_key"}));
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[4].Statement,
              "ALTER TABLE notes ADD COLUMN folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL");
    EXPECT_EQ(list[10].Statement, "ALTER TABLE users ADD COLUMN pwd_epoch INTEGER NOT NULL DEFAULT 0");
    EXPECT_EQ(list[11].Statement, "ALTER TABLE chat_attachments ADD COLUMN uploaded_by TEXT");
    EXPECT_EQ(
        list[12].Statement.rfind("ALTER TABLE calendar_events ADD COLUMN long_span INTEGER GENERATED ALWAYS AS (", 0),
        0u);
}

TEST(CalendarColor, IsHashAndSixHexDigits) {
    for (const char* ok : {"#ABCDEF", "#abcdef", "#03a9f4", "#0A1b2C"}) EXPECT_TRUE(qv::sql::isCalendarColor(ok)) << ok;
    for (const char* bad : {"#abc", "red", "#abcdefg", " #abcdef", "#abcdef ", "", "#abcdeg", "abcdef1", "#abcdef\n"})
        EXPECT_FALSE(qv::sql::isCalendarColor(bad)) << bad;
}

}  // namespace

namespace {

// On a server without the contacts' and calendars' newer collations, their tables are still
// made, with the collations of the text before them; nothing else is rewritten.
TEST(MySQLSchemaText, OlderServersGetTheOlderCollations) {
    constexpr std::string_view kUnknown = "Error 1273 (HY000): Unknown collation: 'utf8mb4_uca1400_nopad_as_ci'";
    int rewritten = 0;
    for (const std::string& stmt : splitSQLStatements(qv::sql::mysqlSchemaText())) {
        const std::string older = qv::sql::withOlderCollations(stmt, kUnknown);
        const bool names = stmt.find("uca1400") != std::string::npos || stmt.find("nopad") != std::string::npos;
        EXPECT_EQ(older.empty(), !names) << stmt;
        if (older.empty()) continue;
        ++rewritten;
        EXPECT_EQ(older.find("uca1400"), std::string::npos) << older;
        EXPECT_EQ(older.find("nopad"), std::string::npos) << older;
        EXPECT_EQ(qv::sql::withOlderCollations(stmt, "Error 1050 (42S01): Table 'contacts' already exists"), "");
    }
    EXPECT_GE(rewritten, 2) << "contacts and calendars";
    const std::string contacts = qv::sql::withOlderCollations(
        "CREATE TABLE c (a VARCHAR(9) COLLATE utf8mb4_uca1400_nopad_as_ci, "
        "b VARCHAR(9) COLLATE utf8mb4_uca1400_nopad_as_ci, n VARCHAR(9) COLLATE "
        "utf8mb4_nopad_bin)",
        kUnknown);
    EXPECT_EQ(contacts,
              "CREATE TABLE c (a VARCHAR(9) COLLATE utf8mb4_unicode_ci, b VARCHAR(9) COLLATE utf8mb4_unicode_ci, "
              "n VARCHAR(9) COLLATE utf8mb4_bin)");
}

}  // namespace

}  // namespace sql_schema_split_test
