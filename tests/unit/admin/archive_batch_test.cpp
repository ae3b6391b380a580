// Archive imports on MariaDB, whose new messages go in many to an INSERT when the server hands
// such an insert consecutive ids: they must store what one INSERT per message stores, id for id,
// and go back to one per message where ids would not be consecutive.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "admin/archive/archive_schema.hpp"
#include "admin/archive/import_batch.hpp"
#include "archive_file.hpp"
#include "sql/batch.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "util/time.hpp"

namespace qv::admin::archive::archive_batch_test {
namespace {

constexpr const char* kTarget = "seeded@example.org";

TEST(MessageInsertsFor, MultiRowOnlyWhereOneInsertsIdsFollowOn) {
    struct Case {
        int64_t lockMode, increment;
        MessageInserts want;
    } cases[] = {
        {0, 1, MessageInserts::MultiRow}, {1, 1, MessageInserts::MultiRow}, {2, 1, MessageInserts::OneRow},
        {1, 2, MessageInserts::OneRow},   {0, 5, MessageInserts::OneRow},   {1, 0, MessageInserts::OneRow},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageInsertsFor(c.lockMode, c.increment), c.want) << c.lockMode << " " << c.increment;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// An archive of `count` messages: Message-IDs "<i@bulk>" except every 7th (none, with a
// sender, subject and date) and every 11th (empty); every 50th repeats the Message-ID of the
// message three before it; every 97th and the one after it carry 1.5 MB bodies (two fill a
// multi-row insert); label links to known and unknown slugs, one or two mappings, some
// without UID. `longID` gives that message a Message-ID too long for the store's column.
void writeArchive(const std::string& path, int count, int longID = 0) {
    File f(path);
    f.exec(std::string(kArchiveSchema));
    f.exec("INSERT INTO meta (key, value) VALUES ('schema_version', '1')");
    f.exec(
        "INSERT INTO labels (id, name, slug) VALUES (1, 'Inbox', 'inbox'), (2, 'Work', 'work'), "
        "(3, 'Fresh', 'fresh')");
    f.exec("BEGIN");
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        std::string messageID = q("<" + n + "@bulk>");
        if (i % 7 == 0) messageID = "NULL";
        else if (i % 11 == 0) messageID = "''";
        else if (i % 50 == 0) messageID = q("<" + std::to_string(i - 3) + "@bulk>");
        if (i == longID) messageID = q("<" + std::string(600, 'x') + "@bulk>");
        const std::string body = i % 97 < 2 ? "printf('%.*c', 1500000, 'b')" : q("body " + n);
        f.exec(
            "INSERT INTO messages (id, message_id, subject, from_address, to_address, date, size, "
            "has_attachments, body_text, body_html, internal_date, is_read, is_starred, is_draft) VALUES (" +
            n + ", " + messageID + ", " + q("subject " + n) + ", " + q("f" + n + "@example.org") + ", '[]', " +
            q(formatRFC3339(unixSeconds(1790000000 + i))) + ", " + n + ", " + std::to_string(i % 2) + ", " + body +
            ", " + (i % 3 ? "NULL" : q("<p>" + n + "</p>")) + ", '2026-01-02T03:04:05Z', " + std::to_string(i % 2) +
            ", " + std::to_string(i % 5 == 0) + ", " + std::to_string(i % 13 == 0) + ")");
        f.exec("INSERT INTO message_labels VALUES (" + n + ", 'inbox')" + (i % 3 == 0 ? ", (" + n + ", 'work')" : "") +
               (i % 4 == 0 ? ", (" + n + ", 'unknown')" : ""));
        f.exec("INSERT INTO message_mailboxes (message_id, mailbox, uid, is_current) VALUES (" + n + ", 'INBOX', " +
               (i % 9 == 0 ? "NULL" : n) + ", 1)" + (i % 6 == 0 ? ", (" + n + ", 'Archive', 7, 0)" : ""));
    }
    f.exec("COMMIT");
}

Table dump(sql::Pool& db, std::initializer_list<const char*> queries) {
    Table out;
    for (const char* sqlText : queries) {
        auto rows = db.query(sqlText);
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
        if (!rows.ok()) continue;
        out.push_back({sqlText});
        while (rows->next()) {
            std::vector<std::string> row;
            for (int i = 0; i < rows->width(); ++i) row.push_back(sql::debugText(rows->value(i)));
            out.push_back(std::move(row));
        }
        EXPECT_TRUE(rows->status().ok());
    }
    return out;
}

// Every row the import may touch, ids included.
Table dumpWithIDs(sql::Pool& db) {
    return dump(
        db, {
                "SELECT id, email, message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, "
                "cc_address, bcc_address, reply_to, date, size, has_attachments, body_text, body_html, internal_date "
                "FROM messages ORDER BY id",
                "SELECT email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived "
                "FROM message_flags ORDER BY email, message_id",
                "SELECT id, email, message_id, label_id FROM message_labels ORDER BY id",
                "SELECT id, email, message_id, mailbox, uid, is_current FROM message_mailboxes ORDER BY id",
                "SELECT id, email, name, slug FROM labels ORDER BY id",
            });
}

// The same rows with each message named by its subject and each label by its slug, not by ids.
Table dumpBySubject(sql::Pool& db) {
    return dump(db, {
                        "SELECT subject, message_id, from_address, date, size, has_attachments, body_text, body_html "
                        "FROM messages ORDER BY id",
                        "SELECT m.subject, f.is_read, f.is_starred, f.is_draft FROM message_flags f "
                        "LEFT JOIN messages m ON m.id = f.message_id ORDER BY m.id",
                        "SELECT m.subject, b.slug FROM message_labels l LEFT JOIN messages m ON m.id = l.message_id "
                        "LEFT JOIN labels b ON b.id = l.label_id ORDER BY l.id",
                        "SELECT m.subject, x.mailbox, x.uid, x.is_current FROM message_mailboxes x "
                        "LEFT JOIN messages m ON m.id = x.message_id ORDER BY m.id, x.mailbox",
                    });
}

class BatchedImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qv::testing::onMariaDBEngine()) GTEST_SKIP() << "multi-row message inserts are MariaDB's";
    }

    // A store whose target already holds two archive messages by Message-ID and one by its
    // sender, subject and date, one with a flag row and a mapping that the import updates.
    static void prepareTarget(sql::Pool& db) {
        ASSERT_TRUE(store::CreateUser(db, kTarget, "", "x", false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(db, kTarget).ok());
        const char* insert =
            "INSERT INTO messages (email, message_id, subject, from_address, date, body_text) VALUES (?, ?, ?, ?, ?, "
            "'already here')";
        auto a = db.exec(insert, kTarget, "<20@bulk>", "old", "old@example.org", unixSeconds(1));
        auto b = db.exec(insert, kTarget, "<601@bulk>", "old", "old@example.org", unixSeconds(1));
        auto c = db.exec(insert, kTarget, nullptr, "subject 14", "f14@example.org", unixSeconds(1790000014));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        ASSERT_TRUE(db.exec("INSERT INTO message_flags (email, message_id, is_read) VALUES (?, ?, TRUE)", kTarget,
                            a->lastInsertId)
                        .ok());
        ASSERT_TRUE(db.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                            "(?, ?, 'INBOX', 99, FALSE)",
                            kTarget, b->lastInsertId)
                        .ok());
    }

    static MessageInserts serverSays(sql::Pool& db) {
        auto row = db.queryRow("SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
        int64_t lockMode = -1, increment = -1;
        EXPECT_TRUE(row.ok() && row->scan(lockMode, increment).ok());
        return messageInsertsFor(lockMode, increment);
    }

    int64_t count(sql::Pool& db, const std::string& sqlText) {
        auto row = db.queryRow(sqlText, kTarget);
        int64_t n = -1;
        EXPECT_TRUE(row.ok() && row->scan(n).ok()) << sqlText;
        return n;
    }

    qv::testing::TempDir dir;
};

TEST_F(BatchedImport, StoresTheSameRowsAndIdsAsOneInsertPerMessage) {
    const std::string path = dir.file("bulk.sqlite");
    writeArchive(path, 1234);
    qv::testing::EngineDB oneRow("archone"), batched("archmulti");
    prepareTarget(*oneRow.pool());
    prepareTarget(*batched.pool());
    ASSERT_EQ(serverSays(*batched.pool()), MessageInserts::MultiRow) << "the test server gives no consecutive ids";

    // Twice: the second import skips what the first stored, in the middle of queued messages.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto want = importWith(*oneRow.pool(), path, kTarget, ServerMailboxes{}, {}, MessageInserts::OneRow);
        ASSERT_TRUE(want.ok()) << want.error().message;
        std::vector<std::pair<int64_t, int64_t>> calls;
        auto got = Import(*batched.pool(), path, kTarget, ServerMailboxes{},
                          [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->Messages, want->Messages);
        EXPECT_EQ(got->Skipped, want->Skipped);
        EXPECT_EQ(got->LabelMap, want->LabelMap);
        EXPECT_EQ(got->Mappings, want->Mappings);
        EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{500, 1234}, {1000, 1234}}));
        const Table a = dumpWithIDs(*oneRow.pool()), b = dumpWithIDs(*batched.pool());
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i;
    }
    // 17 of the 1,234 were there or repeat a Message-ID; the second round found every one.
    EXPECT_EQ(count(*batched.pool(), "SELECT COUNT(*) FROM messages WHERE email = ?"), 3 + 1217);
}

TEST_F(BatchedImport, IdsThatWouldNotFollowOnGoOneInsertPerMessage) {
    const std::string path = dir.file("bulk.sqlite");
    writeArchive(path, 300);
    qv::testing::EngineDB reference("archref"), spaced("archspaced");
    prepareTarget(*reference.pool());
    ASSERT_TRUE(importWith(*reference.pool(), path, kTarget, ServerMailboxes{}, {}, MessageInserts::OneRow).ok());

    sql::Pool& db = *spaced.pool();
    prepareTarget(db);
    {
        // The import's batches run as savepoints on this one connection, whose ids go up in twos.
        sql::BatchScope scope(db);
        ASSERT_TRUE(scope.ok()) << scope.status().error().message;
        ASSERT_TRUE(db.exec("SET SESSION auto_increment_increment = 2").ok());
        auto r = Import(db, path, kTarget, ServerMailboxes{});
        ASSERT_TRUE(db.exec("SET SESSION auto_increment_increment = 1").ok());
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->Messages, 294);
        ASSERT_TRUE(scope.commit().ok());
    }
    EXPECT_EQ(count(db, "SELECT MAX(id) - MIN(id) FROM messages WHERE email = ? AND body_text <> 'already here'"),
              2 * (294 - 1));
    EXPECT_EQ(dumpBySubject(db), dumpBySubject(*reference.pool()));
}

TEST_F(BatchedImport, AFailingMessageIsNamedAndEarlierBatchesStay) {
    const std::string bad = dir.file("bad.sqlite"), good = dir.file("good.sqlite");
    writeArchive(bad, 620, 550);
    writeArchive(good, 620);
    std::string errors[2];
    int k = 0;
    for (std::optional<MessageInserts> way : {std::optional(MessageInserts::OneRow), std::optional<MessageInserts>()}) {
        qv::testing::EngineDB store("archfail");
        sql::Pool& db = *store.pool();
        prepareTarget(db);
        auto r = importWith(db, bad, kTarget, ServerMailboxes{}, {}, way);
        ASSERT_FALSE(r.ok());
        errors[k++] = r.error().message;
        EXPECT_EQ(r.error().message.rfind("insert message (src 550): ", 0), 0u) << r.error().message;
        // The first 500 archive messages were committed; the rest of the second batch was not.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE email = ? AND body_text <> 'already here'"), 492);
        // A good archive picks up where the failed import stopped.
        auto again = importWith(db, good, kTarget, ServerMailboxes{}, {}, way);
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again->Messages, 118);
    }
    EXPECT_EQ(errors[0], errors[1]);
}

}  // namespace
}  // namespace qv::admin::archive::archive_batch_test
