#include <gtest/gtest.h>

#include "sql/sqlite_rewrite.hpp"

namespace sql_rewrite_tests {
using namespace qv::sql::sqlitedb;

namespace {

struct RewriteCase {
    const char* in;
    const char* out;
};

TEST(Rewrite, TranslatesMySQLConstructsByteForByte) {
    const RewriteCase cases[] = {
        {"INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
         "INSERT OR IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)"},
        {"INSERT INTO t (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)",
         "INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT DO UPDATE SET v = excluded.v"},
        {"UPDATE users SET last_sync_uid = GREATEST(last_sync_uid, ?) WHERE email = ?",
         "UPDATE users SET last_sync_uid = max(last_sync_uid, ?) WHERE email = ?"},
        {"DELETE FROM imap_outbox WHERE status = 'done' AND done_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
         "DELETE FROM imap_outbox WHERE status = 'done' AND done_at < "
         "strftime('%Y-%m-%dT%H:%M:%SZ','now','-' || ? || ' days')"},
        {"DELETE FROM passkey_challenges WHERE created_at < (NOW() - INTERVAL 5 MINUTE)",
         "DELETE FROM passkey_challenges WHERE created_at < (strftime('%Y-%m-%dT%H:%M:%SZ','now','-5 minutes'))"},
        {"SELECT id FROM imap_outbox WHERE status = 'pending' OR (status = 'failed' AND "
         "TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300)) ORDER BY id LIMIT 1 "
         "FOR UPDATE",
         "SELECT id FROM imap_outbox WHERE status = 'pending' OR (status = 'failed' AND "
         "TIMESTAMPDIFF('SECOND', started_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')) >= LEAST(5 * POWER(2, retries), "
         "300)) ORDER BY id LIMIT 1"},
        {"DELETE ml FROM message_labels ml JOIN labels l ON ml.label_id = l.id WHERE ml.email = ? AND l.slug = "
         "'inbox'",
         "DELETE FROM message_labels WHERE rowid IN (SELECT ml.rowid FROM message_labels ml JOIN labels l ON "
         "ml.label_id = l.id WHERE ml.email = ? AND l.slug = 'inbox')"},
        // Units singular or plural, any case.
        {"SELECT DATE_SUB(NOW(), INTERVAL 2 days)", "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now','-2 days')"},
        {"SELECT DATE_SUB(now( ), interval 3 Month)", "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now','-3 months')"},
        {"SELECT DATE_SUB(NOW(), INTERVAL 1 YEARS)", "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now','-1 years')"},
        {"SELECT DATE_SUB(NOW(), INTERVAL 24 HOUR)", "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now','-24 hours')"},
        {"SELECT DATE_SUB(NOW(), INTERVAL 9 second)", "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now','-9 seconds')"},
        // The unit keeps the case it was written in; MINUTE is quoted too (timestampdiff rejects it).
        {"SELECT timestampdiff(second, a, b), TIMESTAMPDIFF( MINUTE ,a,b)",
         "SELECT TIMESTAMPDIFF('second', a, b), TIMESTAMPDIFF('MINUTE',a,b)"},
        {"SELECT `key`, `order` FROM `t`", "SELECT \"key\", \"order\" FROM \"t\""},
        {"TRUNCATE TABLE sessions", "DELETE FROM sessions"},
        {"SELECT * FROM t WHERE id = ? FOR UPDATE  \n", "SELECT * FROM t WHERE id = ?"},
        // FOR UPDATE elsewhere than at the end stays.
        {"SELECT 'for update' FOR UPDATE OF x", "SELECT 'for update' FOR UPDATE OF x"},
        // NOW(3) carries a precision and is not the plain current time.
        {"SELECT NOW(3), NOW()", "SELECT NOW(3), strftime('%Y-%m-%dT%H:%M:%SZ','now')"},
        // A VALUES list of several items or of placeholders is not a proposed-value reference.
        {"INSERT INTO t VALUES (a, b) ON DUPLICATE KEY UPDATE a = VALUES( a ), b = b + 1",
         "INSERT INTO t VALUES (a, b) ON CONFLICT DO UPDATE SET a = excluded.a, b = b + 1"},
        // Rule 5 spans lines and keeps the placeholders in order.
        {"DELETE x FROM t x\n  JOIN u ON u.id = x.u\n  WHERE x.a = ? AND u.b = ?\n",
         "DELETE FROM t WHERE rowid IN (SELECT x.rowid FROM t x JOIN u ON u.id = x.u\n  WHERE x.a = ? AND u.b = ?)"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

TEST(Rewrite, LeavesUnmatchedStatementsIdentical) {
    const char* same[] = {
        // No gate word at all.
        "SELECT id, subject FROM messages WHERE email = ? ORDER BY date DESC LIMIT 50",
        "UPDATE message_flags SET is_read = 1 WHERE email = ? AND message_id = ?",
        "DELETE FROM t WHERE id = ?",
        // A current-time call with blanks inside passes the gate only with another trigger.
        "SELECT NOW( ) FROM t",
        // The gate fires (least, power) but no rule matches.
        "SELECT LEAST(a, b), POWER(2, n) FROM t",
        // Two different aliases: not a delete through one alias.
        "DELETE a FROM t b WHERE b.x = 1",
        // A delete from one table without alias.
        "delete from t where x in (select y from u)",
        // Upper-case letters, other scripts and odd bytes pass through.
        "SELECT 'Ünïcödé \xff' FROM t",
        "",
    };
    for (const char* s : same) EXPECT_EQ(rewrite(s), s) << s;
}

TEST(Rewrite, GateDecidesAlone) {
    struct GateCase {
        const char* sql;
        bool expect;
    } cases[] = {
        {"select 1", false},
        {"SELECT NOW() ", true},
        {"SELECT now( )", false},
        {"insert  ignore into t values (1)", true},  // "values (" fires
        {"INSERT  IGNORE INTO t SELECT 1", false},   // two blanks: no gate word
        {"DELETE x FROM t x", true},
        {" DELETE x FROM t x", false},  // must start with "delete "
        {"DELETE x FROM\tt x", false},  // " from " needs blanks on both sides
        {"SELECT `a`", true},
        {"SELECT interval_days FROM t", true},
        {"SELECT * FROM t FOR UPDATE", true},
        {"SELECT greatest_id FROM t", true},
    };
    for (const auto& c : cases) EXPECT_EQ(mayNeedRewrite(c.sql), c.expect) << c.sql;
    // When the gate says no, even a matching pattern is left alone.
    EXPECT_EQ(rewrite("DELETE x FROM\tt x WHERE 1"), "DELETE x FROM\tt x WHERE 1");
}

TEST(Rewrite, UnitWords) {
    EXPECT_EQ(unitWords("hour"), "hours");
    EXPECT_EQ(unitWords("YEAR"), "years");
    EXPECT_EQ(unitWords("Month"), "months");
    EXPECT_EQ(unitWords("minute"), "minutes");
    EXPECT_EQ(unitWords("SECOND"), "seconds");
    EXPECT_EQ(unitWords("DAY"), "days");
    EXPECT_EQ(unitWords("fortnight"), "days");
}

}  // namespace

}  // namespace sql_rewrite_tests
