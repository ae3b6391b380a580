// Store behaviour that must hold on both engines, run once per engine: cascades, transactions,
// error kinds, affected rows, times and texts, the one-time migrations and the colour repair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/errors.hpp"
#include "sql/migrations.hpp"
#include "sql/normalize.hpp"
#include "sql_dialect_store.hpp"
#include "support/log_capture.hpp"

namespace store_dialects_tests {
using namespace qv;
using qv::sqltest::DialectStore;
using qv::testing::LogCapture;

namespace {

// The process's zone for one test; times are exchanged with MariaDB in it.
class ScopedTZ {
public:
    // Replaces TZ for the whole process, so the change reaches every thread until the destructor
    // undoes it. The old value is saved before anything is overwritten.
    explicit ScopedTZ(const char* zone) {
        // getenv returns a pointer into the environment, which the setenv below may overwrite, so
        // the text is copied first. A null result leaves `old_` empty, which keeps "was not set"
        // apart from "was set to an empty string".
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Changing the variable is not enough: tzset makes the C library take up the new zone, and
        // localtime_r is not required to do that by itself.
        tzset();
    }
    ~ScopedTZ() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // Unsetting differs from setting an empty text: an unset TZ means the system's default
            // zone, while an empty one is read as UTC.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

using StoreDialect = DialectStore;

// Borrowed text binds as the text itself, never as NULL, on both engines.
TEST_F(StoreDialect, BorrowedTextIsStoredAsOwnedTextIs) {
    // 3 << 20 is 3,145,728 bytes. `big` and `empty` are named variables because the cases below
    // only borrow their text, so both must live until the loop ends.
    const std::string big(3u << 20, 'x');
    const std::string empty;
    struct Case {
        const char* name;
        // The value bound in the insert borrows its text, while `want` owns a separate copy, so
        // the comparison does not depend on the borrowed memory.
        sql::Value value;
        std::string want;
    } cases[] = {
        {"large", sql::TextRef{big}, big},
        {"empty", sql::TextRef{empty}, ""},
        {"default view", sql::TextRef{}, ""},
        {"non-ASCII", sql::TextRef{"R\xC3\xA9sum\xC3\xA9"}, "R\xC3\xA9sum\xC3\xA9"},
    };
    ASSERT_TRUE(pool()->exec("INSERT INTO users (email) VALUES ('ref@example.com')").ok());
    for (const auto& c : cases) {
        // The case name goes in as the subject through an owned string, so one statement binds
        // both an owned and a borrowed text.
        auto ins = pool()->exec("INSERT INTO messages (email, subject, body_text) VALUES ('ref@example.com', ?, ?)",
                                std::string(c.name), c.value);
        ASSERT_TRUE(ins.ok()) << c.name << ": " << ins.error().message;
        // NULL is tested inside the SQL as well, because a client-side read alone could blur the
        // difference between NULL and an empty text.
        auto row =
            pool()->queryRow("SELECT body_text IS NULL, body_text FROM messages WHERE id = ?", ins->lastInsertId);
        ASSERT_TRUE(row.ok()) << c.name;
        // An unreadable flag counts as NULL through value_or(true), so a failed read cannot pass
        // for a stored text.
        EXPECT_FALSE(row->boolean(0).value_or(true)) << c.name;
        auto text = row->text(1);
        ASSERT_TRUE(text.ok()) << c.name;
        // The size is compared first, so a truncated text reports two short numbers.
        EXPECT_EQ(text->size(), c.want.size()) << c.name;
        // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print both operands, which for
        // the large case would be megabytes of 'x'.
        EXPECT_TRUE(*text == c.want) << c.name;
    }
}

// The calls borrow their text arguments; a query's rows, read after the call has returned and
// its temporaries are gone, still match what was asked.
TEST_F(StoreDialect, AQueryReadAfterItsCallKeepsItsTextArguments) {
    ASSERT_TRUE(
        pool()->exec("INSERT INTO users (email) VALUES (?)", std::string("long-address-") + "a@example.com").ok());
    ASSERT_TRUE(
        pool()->exec("INSERT INTO users (email) VALUES (?)", std::string("long-address-") + "b@example.com").ok());
    // Binds as NULL. In SQL, `email IN (a, b, NULL)` is still true for a and b and is unknown for
    // anything else, so the third argument neither adds nor removes a row.
    const std::optional<std::string> none;
    // The string arguments are temporaries that die at the end of this statement. Each address has
    // 26 characters, more than the usual standard libraries keep inside the string object, so its
    // text sits in heap memory that is freed here.
    auto rows = pool()->query("SELECT email FROM users WHERE email IN (?, ?, ?) ORDER BY email",
                              std::string("long-address-") + "b@example.com",
                              std::optional<std::string>(std::string("long-address-") + "a@example.com"), none);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // Memory the temporaries held is reused before the rows are read.
    std::vector<std::string> churn(64, std::string(40, 'z'));
    std::vector<std::string> got;
    while (rows->next()) got.push_back(rows->text(0).value_or(""));
    // The loop above also ends when reading fails, so the status is what tells a complete result
    // from one that broke off.
    ASSERT_TRUE(rows->status().ok());
    EXPECT_EQ(got, (std::vector<std::string>{"long-address-a@example.com", "long-address-b@example.com"}));
}

// Two accounts get the same set of rows and one is deleted. A count of 1 per table afterwards
// shows both that the deleted account's rows went and that the other account's rows stayed.
TEST_F(StoreDialect, DeletingAnAccountRemovesWhatHangsOffIt) {
    for (const char* email : {"gone@example.com", "stays@example.com"}) {
        const std::string e = email;
        ASSERT_TRUE(pool()->exec("INSERT INTO users (email) VALUES (?)", e).ok());
        ASSERT_TRUE(pool()->exec("INSERT INTO user_settings (email) VALUES (?)", e).ok());
        auto msg = pool()->exec("INSERT INTO messages (email, subject) VALUES (?, 'hi')", e);
        ASSERT_TRUE(msg.ok());
        auto label = pool()->exec("INSERT INTO labels (email, name, slug) VALUES (?, 'Work', 'work')", e);
        ASSERT_TRUE(label.ok());
        // This row depends on the account through the message and the label too, so its ids come
        // from the inserts just made rather than from fixed numbers.
        ASSERT_TRUE(pool()
                        ->exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", e,
                               msg->lastInsertId, label->lastInsertId)
                        .ok());
        ASSERT_TRUE(
            pool()->exec("INSERT INTO attachments (message_id, filename) VALUES (?, 'a.txt')", msg->lastInsertId).ok());
        auto cal = pool()->exec("INSERT INTO calendars (email, name) VALUES (?, 'Home')", e);
        ASSERT_TRUE(cal.ok());
        // Events hang off the calendar, so deleting the account has to reach them in two steps:
        // user to calendar, calendar to event. The two times are 3600 seconds apart.
        ASSERT_TRUE(pool()
                        ->exec("INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) "
                               "VALUES (?, 't', ?, ?, ?)",
                               cal->lastInsertId, unixSeconds(1714550400), unixSeconds(1714554000), e)
                        .ok());
        ASSERT_TRUE(pool()->exec("INSERT INTO api_keys (email, key_hash, key_prefix) VALUES (?, 'h', 'p')", e).ok());
        ASSERT_TRUE(
            pool()->exec("INSERT INTO imap_outbox (email, op, message_ids) VALUES (?, 'mark_read', '[1]')", e).ok());
    }
    // One statement on `users` and nothing else, so whatever disappears from the other tables does
    // so through the schema's cascades.
    run("DELETE FROM users WHERE email = 'gone@example.com'");

    for (const char* table : {"users", "user_settings", "messages", "labels", "message_labels", "attachments",
                              "calendars", "calendar_events"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    // Kept on purpose: keys and queued IMAP work outlive the account row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 2);
    // One row came from each of the two accounts, so 2 means that the deleted account's job is
    // still queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM imap_outbox"), 2);
}

// Covers two ways for a transaction to fail: the function returns an error of its own after
// successful statements, or a statement itself fails. In both cases withTx must undo the earlier
// work and pass the error on.
TEST_F(StoreDialect, FailingTransactionLeavesNoChangeAndReturnsTheFunctionsError) {
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    Status st = sql::withTx(*pool(), [](sql::Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('b@example.com')"); !r) return r.error();
        if (auto r = tx.exec("UPDATE users SET display_name = 'A' WHERE email = 'a@example.com'"); !r) return r.error();
        // Both statements have succeeded by now, so there is an insert and an update to undo.
        // Message and kind must come out of withTx unchanged, since callers choose their answer by
        // the kind.
        return Error("share refused", ErrorKind::Permission);
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "share refused");
    EXPECT_TRUE(st.error().is(ErrorKind::Permission));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    // `display_name` was not set on insert, so NULL, which textOf renders as "<null>", shows that
    // the update was undone as well as the insert.
    EXPECT_EQ(textOf("SELECT display_name FROM users"), "<null>");

    // A store error halfway through undoes the first half too.
    st = sql::withTx(*pool(), [](sql::Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('c@example.com')"); !r) return r.error();
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('a@example.com')"); !r) return r.error();
        return Status::Ok();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(sql::kDuplicate)) << st.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(StoreDialect, SucceedingTransactionCommitsAndHandsBackItsValue) {
    // The lambda names its return type because its paths return different things, an error and an
    // id, and both must convert to the same Result. withTx passes that Result on after the commit.
    Result<int64_t> id = sql::withTx(*pool(), [](sql::Tx& tx) -> Result<int64_t> {
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('a@example.com')"); !r) return r.error();
        auto r = tx.exec("INSERT INTO notes (email, title) VALUES ('a@example.com', 'n')");
        if (!r) return r.error();
        return r->lastInsertId;
    });
    ASSERT_TRUE(id.ok()) << id.error().message;
    // Read through the pool after the transaction has ended, so the note is visible outside it and
    // the id handed back is the stored one.
    EXPECT_EQ(count("SELECT id FROM notes"), *id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(StoreDialect, DuplicateKeysAndMissingRowsHaveTheirKinds) {
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    auto dup = pool()->exec("INSERT INTO users (email) VALUES (?)", "a@example.com");
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().is(sql::kDuplicate));
    // SQLite's own text for this is "UNIQUE constraint failed", while MariaDB's begins with
    // "Duplicate entry". Expecting one word on both engines means that the store has to even out
    // the wording.
    EXPECT_NE(dup.error().message.find("Duplicate"), std::string::npos) << dup.error().message;

    // A query for one row that finds none is an error with its own kind, not an empty row, so
    // callers can tell "not there" from a broken statement.
    auto none = pool()->queryRow("SELECT email FROM users WHERE email = ?", "nobody@example.com");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(sql::kNoRows));
    EXPECT_EQ(none.error().message, "sql: no rows in result set");
}

TEST_F(StoreDialect, UpdatesCountChangedRowsOnMariaDBAndMatchedRowsOnSQLite) {
    run("INSERT INTO users (email, display_name) VALUES ('a@example.com', 'A')");
    run("INSERT INTO users (email, display_name) VALUES ('b@example.com', 'B')");
    // The first user is already called 'A'. MariaDB counts just the row whose value changes, which
    // gives 1, while SQLite counts both rows the statement matched, which gives 2. Code that takes
    // 0 affected rows for "not found" would therefore behave differently per engine.
    EXPECT_EQ(run("UPDATE users SET display_name = 'A'").rowsAffected, sqlite() ? 2 : 1);
    EXPECT_EQ(run("UPDATE users SET display_name = 'Z' WHERE email = 'nobody'").rowsAffected, 0);
    // Deletes have no such difference: a deleted row counts on both engines.
    EXPECT_EQ(run("DELETE FROM users").rowsAffected, 2);
}

TEST_F(StoreDialect, TimesRoundTripAndMariaDBKeepsTheLocalWallClock) {
    // Berlin is two hours ahead of UTC in July, so a mix-up of local time and UTC shows as a shift
    // of two hours. The zone stays set to the end of the test, so writes and reads use the same
    // one.
    ScopedTZ tz("Europe/Berlin");
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    auto t = parseRFC3339("2024-07-01T12:34:56Z");
    ASSERT_TRUE(t.ok());
    auto ins = pool()->exec("INSERT INTO messages (email, date) VALUES ('a@example.com', ?)", *t);
    ASSERT_TRUE(ins.ok()) << ins.error().message;

    auto row = pool()->queryRow("SELECT date FROM messages WHERE id = ?", ins->lastInsertId);
    ASSERT_TRUE(row.ok()) << row.error().message;
    auto back = row->time(0);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // The instant must survive whatever form the engine stores, so it is compared in UTC.
    EXPECT_EQ(formatRFC3339(*back), "2024-07-01T12:34:56Z");

    if (sqlite()) {
        // SQLite holds the time as text, in UTC with its Z, whatever the process's zone is.
        EXPECT_EQ(textOf("SELECT date FROM messages"), "2024-07-01T12:34:56Z");
    } else {
        // DATE_FORMAT returns the column as plain text, past the client's conversion of times.
        // 12:34:56 UTC plus two hours is 14:34:56 on the Berlin clock.
        EXPECT_EQ(textOf("SELECT DATE_FORMAT(date, '%Y-%m-%d %H:%i:%s') FROM messages"), "2024-07-01 14:34:56");
    }
    // The zero time stays the zero time.
    ASSERT_TRUE(pool()->exec("UPDATE messages SET internal_date = ?", zeroTime()).ok());
    auto zero = pool()->queryRow("SELECT internal_date FROM messages");
    ASSERT_TRUE(zero.ok());
    auto zt = zero->time(0);
    ASSERT_TRUE(zt.ok()) << zt.error().message;
    // Still in the Berlin zone: a conversion by the local offset would move the value away from
    // zero and isZero would fail.
    EXPECT_TRUE(isZero(*zt)) << formatRFC3339(*zt);
}

// The server and the process share the machine's zone here, as the local-time exchange assumes.
TEST_F(StoreDialect, ColumnDefaultsReadAsTheCurrentTime) {
    // No `created_at` is given, so the value read below comes from the column's default.
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    auto row = pool()->queryRow("SELECT created_at FROM users");
    ASSERT_TRUE(row.ok()) << row.error().message;
    auto created = row->time(0);
    ASSERT_TRUE(created.ok()) << created.error().message;
    // The distance is taken in both directions, as the two clocks may differ slightly. A default
    // read in the wrong zone would usually be off by an hour or more and miss the one-minute
    // limit.
    EXPECT_LT(std::chrono::abs(*created - SystemClock::instance().now()), std::chrono::minutes(1));
}

TEST_F(StoreDialect, TextsAndBytesComeBackAsStored) {
    // The emoji takes four bytes in UTF-8, which MariaDB stores only with the utf8mb4 character
    // set. The quotes and the backslash would be damaged if the text were pasted into the SQL
    // without escaping.
    const std::string subject = "Grüße 🎉 \"quoted\" 'single' \\ back";
    // The length is passed because the first byte is NUL, where a plain C string would end. The 11
    // bytes are NUL, 0x01, 0xff, a space and the seven letters.
    std::string blob("\0\x01\xff payload", 11);
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    // 70000 bytes exceed the 65535 that a MariaDB TEXT column can hold, so `body_text` needs a
    // larger type.
    auto msg = pool()->exec("INSERT INTO messages (email, subject, body_text) VALUES ('a@example.com', ?, ?)", subject,
                            std::string(70000, 'x'));
    ASSERT_TRUE(msg.ok()) << msg.error().message;
    ASSERT_TRUE(pool()
                    ->exec("INSERT INTO attachments (message_id, filename, content) VALUES (?, '', ?)",
                           msg->lastInsertId, sql::Bytes{blob})
                    .ok());
    auto row = pool()->queryRow(
        "SELECT m.subject, m.body_text, a.content, a.filename, a.content_id FROM messages m "
        "JOIN attachments a ON a.message_id = m.id");
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(*row->text(0), subject);
    EXPECT_EQ(row->text(1)->size(), 70000u);
    EXPECT_EQ(row->bytes(2)->data, blob);
    EXPECT_EQ(*row->text(3), "");
    // `content_id` was left out of the insert while `filename` was given as empty, so the last two
    // checks keep NULL and the empty text apart.
    EXPECT_TRUE(row->isNull(4));
}

// --- one-time migrations ----------------------------------------------------------------------

TEST_F(StoreDialect, OneTimeMigrationRunsOnceAndStaysQuietAfterwards) {
    int runs = 0;
    auto migration = [&]() -> Status {
        ++runs;
        return Status::Ok();
    };
    LogCapture log;
    sql::RunOneTimeMigration(*pool(), "demo_once", migration);
    EXPECT_EQ(runs, 1);
    // The whole list is compared, so an extra line logged during the run would fail the test too.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[db] one-time migration demo_once applied"});

    log.clear();
    // The restart shows that the record lives in the database and not in the process. The log is
    // cleared before it, so lines from the start itself are captured as well, which is why the
    // check below counts mentions of the name instead of expecting an empty log.
    start();
    sql::RunOneTimeMigration(*pool(), "demo_once", migration);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.count("demo_once"), 0u) << log.text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE name = 'demo_once'"), 1);
}

TEST_F(StoreDialect, FailingMigrationIsNotRecordedAndRunsAgain) {
    int runs = 0;
    LogCapture log;
    sql::RunOneTimeMigration(*pool(), "demo_retry", [&]() -> Status {
        ++runs;
        return Error("disk full");
    });
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[db] migration demo_retry failed (will retry on next startup): disk full"});
    // The missing row is what makes the next run try again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE name = 'demo_retry'"), 0);

    start();
    // Cleared after the restart, unlike in the test above, so the exact comparison below sees just
    // the lines of the second attempt.
    log.clear();
    sql::RunOneTimeMigration(*pool(), "demo_retry", [&]() -> Status {
        ++runs;
        return Status::Ok();
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[db] one-time migration demo_retry applied"});
}

TEST_F(StoreDialect, IsCurrentBackfillReplaysCompletedMovesInJobOrder) {
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    // The ids are fixed because the jobs below name their messages inside JSON text.
    run("INSERT INTO messages (id, email) VALUES (1, 'a@example.com')");
    run("INSERT INTO messages (id, email) VALUES (2, 'a@example.com')");
    // Message 1 starts as current in INBOX, with idle mappings for Archive and Trash. Message 2
    // has INBOX alone.
    run("INSERT INTO message_mailboxes (email, message_id, mailbox, is_current) VALUES ('a@example.com', 1, 'INBOX', TRUE)");
    run("INSERT INTO message_mailboxes (email, message_id, mailbox, is_current) VALUES ('a@example.com', 1, 'Archive', FALSE)");
    run("INSERT INTO message_mailboxes (email, message_id, mailbox, is_current) VALUES ('a@example.com', 1, 'Trash', FALSE)");
    run("INSERT INTO message_mailboxes (email, message_id, mailbox, is_current) VALUES ('a@example.com', 2, 'INBOX', TRUE)");
    // Four of the seven jobs count. The pending move, the one whose ids are wrapped in an object
    // and the mark_read are passed over. The rest replay in insertion order: message 1 to Archive,
    // then to Trash, message 2 to junk, message 1 to Trash again. Replayed backwards, message 1
    // would end in Archive.
    for (const char* job : {
             "('a@example.com', 'move_to_archive', '[1]', 'done')",
             "('a@example.com', 'move_to_inbox', '[1]', 'pending')",
             "('a@example.com', 'move_to_trash', '[1]', 'done')",
             "('a@example.com', 'move_to_junk', '{\"ids\": [1]}', 'done')",
             "('a@example.com', 'mark_read', '[1]', 'done')",
             "('a@example.com', 'move_to_junk', '[2]', 'done')",
             "('a@example.com', 'move_to_trash', '[1]', 'done')",
         })
        run(std::string("INSERT INTO imap_outbox (email, op, message_ids, status) VALUES ") + job);

    LogCapture log;
    Status st = sql::BackfillIsCurrent(*pool());
    ASSERT_TRUE(st.ok()) << st.error().message;

    EXPECT_EQ(textOf("SELECT mailbox FROM message_mailboxes WHERE message_id = 1 AND is_current = TRUE"), "Trash");
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes WHERE message_id = 1 AND is_current = TRUE"), 1);
    // Message 2 went to a mailbox it has no mapping for: none is current now.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes WHERE message_id = 2 AND is_current = TRUE"), 0);
    // The last move re-promotes an already current mapping: a change only where rows matched count.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               std::string("[db] is_current backfill: replayed 4 message-moves, 3 demotions, ") +
                               (sqlite() ? "3" : "2") + " promotions"});
}

// With nothing to replay the backfill succeeds without a "replayed 0" line.
TEST_F(StoreDialect, IsCurrentBackfillWithoutMovesSaysNothing) {
    LogCapture log;
    ASSERT_TRUE(sql::BackfillIsCurrent(*pool()).ok());
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// An older store still has the indexes that only repeat the start of a longer one.
TEST_F(StoreDialect, PrefixIndexMigrationDropsTheShortIndexesAndKeepsTheLongOnes) {
    const std::pair<const char*, const char*> old[] = {
        {"idx_msg_email_date", "messages (email, date)"},
        {"idx_ml_email_label", "message_labels (email, label_id)"},
        {"idx_ml_email_message", "message_labels (email, message_id)"},
        {"idx_mf_is_archived", "message_flags (email, is_archived)"},
    };
    // Returns 1 if the index exists and 0 if not. MariaDB's statistics table has one row per
    // indexed column, so without DISTINCT a two-column index would count as 2. The schema
    // condition leaves out the server's other databases.
    auto indexes = [&](const std::string& name) {
        return count(sqlite() ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'"
                              : "SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics "
                                "WHERE table_schema = DATABASE() AND index_name = '" +
                                    name + "'");
    };
    for (const auto& [name, on] : old) {
        EXPECT_EQ(indexes(name), 0) << name << ": a new store has no such index";
        run(std::string("CREATE INDEX ") + name + " ON " + on);
        // Proves that the lookup does see the index once it exists. Otherwise the zeros expected
        // after the migration would mean nothing.
        ASSERT_EQ(indexes(name), 1) << name;
    }
    for (int pass = 0; pass < 2; ++pass) {  // the second finds nothing to drop
        Status st = sql::DropPrefixIndexes(*pool());
        ASSERT_TRUE(st.ok()) << st.error().message;
        for (const auto& [name, on] : old) EXPECT_EQ(indexes(name), 0) << name;
    }
    // These come from the store's own start, not from this test. Some names begin with a dropped
    // one, such as idx_msg_email_date_id after idx_msg_email_date, so dropping by a name pattern
    // would be caught here.
    for (const char* kept : {"idx_msg_email_date_id", "idx_msg_email_internal_date", "idx_msg_email_undated",
                             "idx_ml_email_label_msg", "idx_mf_email_archived_msg"})
        EXPECT_EQ(indexes(kept), 1) << kept;
}

class ChatBackfill : public DialectStore {
protected:
    // Adds a message to conversation 1 with the HTML 'old', which acts as a marker: a test that
    // still finds it knows the message was not rendered. `deleted` fills `deleted_at`, otherwise
    // it is NULL. A failed insert fails the test and returns 0.
    int64_t addMessage(const std::string& md, bool deleted = false) {
        auto r = pool()->exec(
            "INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html, deleted_at) "
            "VALUES (1, 'a@example.com', ?, 'old', ?)",
            md, deleted ? std::optional<Time>(unixSeconds(1714552200)) : std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    std::string htmlOf(int64_t id) {
        return textOf("SELECT body_html FROM chat_messages WHERE id = " + std::to_string(id));
    }
};

TEST_F(ChatBackfill, BodyBackfillRendersEveryLiveMessagePageByPage) {
    // Two full pages and one message more, so a backfill that stops after its first page, or drops
    // a last page that is not full, misses messages.
    const int live = 2 * sql::kChatBackfillPage + 1;
    // One transaction for the whole fill avoids a commit per row.
    Status filled = sql::withTx(*pool(), [&](sql::Tx& tx) -> Status {
        for (int i = 0; i < live; ++i) {
            auto r = tx.exec(
                "INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES (1, 'a@example.com', ?)",
                "m" + std::to_string(i));
            if (!r) return r.error();
        }
        return Status::Ok();
    });
    ASSERT_TRUE(filled.ok()) << filled.error().message;
    // Added last, outside the live count. Rendering it would make `renders` one too high and
    // replace its 'old'.
    const int64_t gone = addMessage("deleted", true);

    LogCapture log;
    int renders = 0;
    Status st = sql::BackfillChatBodyHTML(*pool(), [&](std::string_view md) {
        ++renders;
        return "<p>" + std::string(md) + "</p>";
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Exactly one render per live message: a page boundary that overlapped would give more, one
    // that skipped a row fewer.
    EXPECT_EQ(renders, live);
    // Each row is compared with its own `body_md`, so HTML written to the wrong message is noticed
    // although the number of renders is right.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE body_html = CONCAT('<p>', body_md, '</p>')"), live);
    EXPECT_EQ(htmlOf(gone), "old");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[db] chat body_html backfill: re-rendered " +
                                                    std::to_string(live) + " messages"});
}

TEST_F(ChatBackfill, BodyBackfillOnNoMessagesSaysNothing) {
    LogCapture log;
    ASSERT_TRUE(sql::BackfillChatBodyHTML(*pool(), [](std::string_view) { return std::string("x"); }).ok());
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(ChatBackfill, AttachmentBackfillRendersMessagesWithReferencesThroughTheLookup) {
    // Four situations: one reference, several references with different outcomes, none at all, and
    // a reference in a deleted message. The first two are to be rendered.
    const int64_t image = addMessage("see [attachment:7]");
    const int64_t mixed = addMessage("[attachment:8] and [attachment:9] and [attachment:10]");
    const int64_t plain = addMessage("no reference here");
    const int64_t gone = addMessage("[attachment:7]", true);

    // The values are content type, file name, size, width and height. "imagery/x" begins with
    // "image" but not with "image/", so a prefix test without the slash would wrongly call
    // attachment 9 an image.
    std::map<int64_t, sql::ChatAttachmentRecord> stored{
        {7, {"image/png", "cat.png", 1234, 640, 480}},
        {8, {"application/pdf", "doc.pdf", 99, 0, 0}},
        {9, {"imagery/x", "odd.bin", 5, 0, 0}},
    };
    // The reader can answer in three ways: an error, an empty optional for an id it does not know,
    // or the record.
    sql::ChatAttachmentReader read = [&](int64_t id) -> Result<std::optional<sql::ChatAttachmentRecord>> {
        if (id == 10) return Error("disk read failed");
        auto it = stored.find(id);
        if (it == stored.end()) return std::optional<sql::ChatAttachmentRecord>();
        return std::optional<sql::ChatAttachmentRecord>(it->second);
    };
    // Describes each referenced attachment as the lookup reports it.
    auto render = [](std::string_view md, const sql::ChatAttachmentLookup& lookup) {
        std::string out;
        for (size_t at = md.find("[attachment:"); at != std::string_view::npos; at = md.find("[attachment:", at + 1)) {
            // "[attachment:" is 12 characters long, so the number starts at `at + 12`. stoll stops
            // at the closing bracket, which need not be cut off first.
            const int64_t id = std::stoll(std::string(md.substr(at + 12)));
            auto info = lookup(id);
            out += info ? (info->IsImage ? "img:" : "file:") + info->Filename + ":" + std::to_string(info->Size) + ":" +
                              std::to_string(info->Width) + "x" + std::to_string(info->Height) + ";"
                        : "missing;";
        }
        return out;
    };

    LogCapture log;
    Status st = sql::BackfillChatAttachmentHTML(*pool(), render, read);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(htmlOf(image), "img:cat.png:1234:640x480;");
    // Attachment 10 could not be read, yet the lookup reports it as missing and the backfill
    // carries on: the message is still written and the status above is ok.
    EXPECT_EQ(htmlOf(mixed), "file:doc.pdf:99:0x0;file:odd.bin:5:0x0;missing;");
    EXPECT_EQ(htmlOf(plain), "old");
    EXPECT_EQ(htmlOf(gone), "old");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[db] chat attachment HTML backfill: re-rendered 2 messages"});
}

// --- calendar colours -------------------------------------------------------------------------

TEST_F(StoreDialect, CalendarColoursAreRepairedOnceByTheirMigration) {
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    run("INSERT INTO users (email) VALUES ('b@example.com')");
    // The first two are valid, in upper and lower case. The others are too short, a colour name,
    // empty, and one with the right length of 7 that starts with a space instead of '#'.
    std::vector<std::string> colours{"#ABCDEF", "#abcdef", "#abc", "red", "", " #abcde"};
    if (sqlite()) {
        // Wider than MariaDB's VARCHAR(7) column.
        colours.push_back("#abcdefg");
        colours.push_back(" #abcdef");
    }
    // Ids follow the list from 1, so the colour at index 2, "#abc", belongs to calendar 3 in the
    // log lines expected below.
    for (size_t i = 0; i < colours.size(); ++i)
        ASSERT_TRUE(pool()
                        ->exec("INSERT INTO calendars (id, email, name, color) VALUES (?, 'a@example.com', ?, ?)",
                               i + 1, "c" + std::to_string(i), colours[i])
                        .ok());
    // An invalid and an empty override here, then a NULL and a valid one below. Of these four,
    // just "blue" is to be repaired.
    const std::vector<std::pair<const char*, std::optional<std::string>>> overrides{
        {"a@example.com", std::string("blue")}, {"b@example.com", std::string("")}};
    for (const auto& [who, colour] : overrides)
        ASSERT_TRUE(
            pool()
                ->exec(
                    "INSERT INTO calendar_display_settings (calendar_id, user_email, color_override) VALUES (1, ?, ?)",
                    who, colour)
                .ok());
    run("INSERT INTO calendar_display_settings (calendar_id, user_email, color_override) VALUES (2, 'a@example.com', NULL)");
    run("INSERT INTO calendar_display_settings (calendar_id, user_email, color_override) VALUES (2, 'b@example.com', '#123456')");

    LogCapture log;
    sql::RunOneTimeMigration(*pool(), "normalize_calendar_colors",
                             [this] { return sql::NormalizeCalendarColors(*pool()); });

    // The order is part of the check: calendars by id, then overrides, then the runner's own line
    // once the repair has succeeded. Each line quotes the old value, which the repair overwrites.
    std::vector<std::string> want{"[db] normalized invalid calendar color for calendar 3 (was \"#abc\")",
                                  "[db] normalized invalid calendar color for calendar 4 (was \"red\")",
                                  "[db] normalized invalid calendar color for calendar 5 (was \"\")",
                                  "[db] normalized invalid calendar color for calendar 6 (was \" #abcde\")"};
    if (sqlite()) {
        want.push_back("[db] normalized invalid calendar color for calendar 7 (was \"#abcdefg\")");
        want.push_back("[db] normalized invalid calendar color for calendar 8 (was \" #abcdef\")");
    }
    want.push_back("[db] normalized invalid color override for calendar 1 user a@example.com (was \"blue\")");
    want.push_back("[db] one-time migration normalize_calendar_colors applied");
    EXPECT_EQ(log.lines(), want);
    // A valid colour keeps its spelling: the repair does not change it to lower case.
    EXPECT_EQ(textOf("SELECT color FROM calendars WHERE id = 1"), "#ABCDEF");
    EXPECT_EQ(textOf("SELECT color FROM calendars WHERE id = 2"), "#abcdef");
    // Everything but the two valid colours becomes the default: 6 - 2 = 4 on MariaDB, 8 - 2 = 6 on
    // SQLite. The cast comes before the subtraction because count returns a signed number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendars WHERE color = '#03a9f4'"),
              static_cast<int64_t>(colours.size()) - 2);
    EXPECT_EQ(
        textOf(
            "SELECT color_override FROM calendar_display_settings WHERE calendar_id = 1 AND user_email = 'a@example.com'"),
        "#03a9f4");
    // An empty override is left as it is, although an empty colour on a calendar itself, as for
    // calendar 5, is repaired.
    EXPECT_EQ(
        textOf(
            "SELECT color_override FROM calendar_display_settings WHERE calendar_id = 1 AND user_email = 'b@example.com'"),
        "");
    EXPECT_EQ(
        textOf(
            "SELECT color_override FROM calendar_display_settings WHERE calendar_id = 2 AND user_email = 'a@example.com'"),
        "<null>");

    // Recorded: a colour broken later is left alone at the next start.
    run("UPDATE calendars SET color = 'red' WHERE id = 1");
    start();
    // Cleared after the restart, so the empty log expected below speaks for this call alone:
    // neither a repair nor an "applied" line.
    log.clear();
    sql::RunOneTimeMigration(*pool(), "normalize_calendar_colors",
                             [this] { return sql::NormalizeCalendarColors(*pool()); });
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(textOf("SELECT color FROM calendars WHERE id = 1"), "red");
}

TEST_F(StoreDialect, TimeNormaliserHasNothingToSayOnACanonicalStore) {
    // Gives the normaliser a row whose times come from the column defaults, so its silence is not
    // merely that of an empty table.
    run("INSERT INTO users (email) VALUES ('a@example.com')");
    LogCapture log;
    // The settings passed in are built from an empty map, so the outcome does not hang on
    // variables set on the machine that runs the test.
    sql::normalizeTimeDefaults(*pool(), config::mapEnv({}));
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace

}  // namespace store_dialects_tests
