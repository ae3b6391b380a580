// The counts the store keeps: after every step of random action sequences through the store's
// own operations (single and bulk flag changes, label links, archiving, trash, purges, label
// and message deletion, new mail), every kept row equals a full recount, and the counts a page
// reads equal the joined counting queries, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sql/batch.hpp"
#include "sql/mail_counts.hpp"
#include "sql/new_messages_upkeep.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/messages.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"
#include "unit/store/sorted_rows.hpp"

namespace label_counts_test {

using namespace qv;
namespace fx = qv::testing::searchfx;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";

using Row = std::tuple<std::string, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>;

// Both the kept rows and the recount are read through this helper in sorted form, so comparing the
// two vectors doesn't depend on the order in which an engine returns rows.
std::vector<Row> readRows(sql::Pool& db, const std::string& query) {
    return qv::storetest::sortedRows<std::string, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(db, query);
}

// The kept rows that say something (a label whose links all went keeps a row of zeros).
std::vector<Row> keptRows(sql::Pool& db) {
    auto rows =
        readRows(db, "SELECT email, label_id, links, archived, unread_live, unread_all, read_live FROM label_counts");
    // Index 2 is links and index 5 is unread_all, following the SELECT list above. A row with no
    // links but a leftover unread_all is not dropped, so the comparison with the recount can show
    // it.
    std::erase_if(rows, [](const Row& r) { return std::get<2>(r) == 0 && std::get<5>(r) == 0; });
    return rows;
}

// Holds a store with two accounts, system labels, user labels and some mail, plus the check that
// every test ends in. The tests change data through store functions or plain SQL and then call
// expectCountsMatch, which compares the kept rows with a recount and the page functions with
// joined queries.
class LabelCounts : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(sql::mailCountsKept(db())) << "the store keeps no counts";
        // The system labels have to exist before any mail is added, since addMessage looks up the
        // inbox label and links to it.
        for (const char* who : {kAnn, kBob}) {
            fx::addUser(db(), who);
            ASSERT_TRUE(store::EnsureSystemLabels(db(), who).ok());
        }
        for (int i = 0; i < 3; ++i) {
            auto id = store::CreateLabelForUser(db(), kAnn, "Project " + std::to_string(i), "", std::nullopt);
            ASSERT_TRUE(id.ok()) << id.error().message;
            userLabels.push_back(*id);
        }
        auto trash = store::GetLabelBySlug(db(), kAnn, "trash");
        ASSERT_TRUE(trash.ok() && *trash);
        // This label sits below the trash, so emptying the trash deletes it as well. The random
        // test relies on that to meet labels that vanish as a side effect.
        auto below = store::CreateLabelForUser(db(), kAnn, "Old", "", (*trash)->ID);
        ASSERT_TRUE(below.ok()) << below.error().message;
        userLabels.push_back(*below);
        for (int i = 0; i < 12; ++i) addMessage(kAnn);
        for (int i = 0; i < 4; ++i) addMessage(kBob);
    }

    // New mail as ingest stores it: the message, its flags, its inbox link.
    void addMessage(const char* who) {
        // The running number decides the flags: multiples of 3 are read, multiples of 7 archived.
        // Number 0 is both, 3 is read only, 7 is archived only and 1 is neither, so the twelve
        // messages of SetUp cover all four combinations.
        const int64_t id = fx::addMessage(db(), who,
                                          {.subject = "m" + std::to_string(next),
                                           .date = unixSeconds(1700000000 + next),
                                           .internalDate = unixSeconds(1700000000 + next),
                                           .read = next % 3 == 0,
                                           .archived = next % 7 == 0});
        ++next;
        auto inbox = store::InboxLabelID(db(), who);
        ASSERT_TRUE(inbox.has_value());
        fx::link(db(), who, id, *inbox);
        // Only the first account's ids are remembered, as the random actions work on that account.
        // The std::string makes this a comparison of text and not of pointers.
        if (who == std::string(kAnn)) messages.push_back(id);
    }

    // Checks the store in two stages: first the table itself against a full recount, then the
    // numbers the pages are given against queries that join the mail tables. The fatal assertions
    // end this helper but not the calling test, so a caller that loops must look at
    // HasFatalFailure itself.
    void expectCountsMatch(const std::string& step) {
        SCOPED_TRACE(step);
        std::vector<Row> recount = readRows(db(), sql::mailCountsRecount(db()));
        ASSERT_EQ(keptRows(db()), recount);

        // What the pages read from the kept rows equals the joined counts of the queries.
        store::countsCache().clear();
        // The cache was emptied just before, as numbers remembered from an earlier step could
        // otherwise hide a wrong row.
        auto unread = store::GetUnreadCounts(db(), kAnn);
        ASSERT_TRUE(unread.ok()) << unread.error().message;
        std::map<int64_t, int64_t> want;
        // Archived mail is left out of the unread numbers except under spam and trash, where it
        // does count. Labels without unread mail give no group here, so GetUnreadCounts must leave
        // them out too for the maps to be equal.
        auto rows = db().query(
            "SELECT ml.label_id, COUNT(*) FROM message_labels ml JOIN message_flags mf ON mf.message_id = ml.message_id "
            "AND mf.email = ml.email JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? AND mf.is_read = FALSE AND "
            "(mf.is_archived = FALSE OR l.slug IN ('spam', 'trash')) GROUP BY ml.label_id",
            kAnn);
        ASSERT_TRUE(rows.ok());
        ASSERT_TRUE(rows->each([&](const sql::Rows& r) {
                            int64_t l = 0, n = 0;
                            Status s = r.scan(l, n);
                            want[l] = n;
                            return s;
                        })
                        .ok());
        EXPECT_EQ(*unread, want);

        auto inbox = store::GetInboxCounts(db(), kAnn);
        ASSERT_TRUE(inbox.ok());
        // Runs a one-number query for the first account. The number starts at -1, which no count
        // can be, so a failed query can't look like an empty result.
        auto one = [&](const char* q) {
            auto r = db().queryRow(q, kAnn);
            int64_t n = -1;
            EXPECT_TRUE(r.ok() && r->scan(n).ok()) << q;
            return n;
        };
        EXPECT_EQ(inbox->Total, one("SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                                    "JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email "
                                    "WHERE ml.email = ? AND l.slug = 'inbox' AND mf.is_archived = FALSE"));
        EXPECT_EQ(inbox->Unread, one("SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                                     "JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email "
                                     "WHERE ml.email = ? AND l.slug = 'inbox' AND mf.is_archived = FALSE "
                                     "AND mf.is_read = FALSE"));
        auto read = store::GetTotalRead(db(), kAnn);
        ASSERT_TRUE(read.ok());
        // Both inbox numbers leave out archived mail, so their difference is the read mail that is
        // not archived.
        EXPECT_EQ(*read, inbox->Total - inbox->Unread);
        for (int64_t label : userLabels) {
            auto l = db().queryRow("SELECT slug FROM labels WHERE id = ?", label);
            std::string slug;
            if (!l.ok() || !l->scan(slug).ok()) continue;  // deleted on the way
            // For a user label the page's total is compared with all its links, archived messages
            // included, unlike the inbox total above.
            auto page = store::GetMessageListSorted(db(), kAnn, slug, 1, 50, "desc");
            ASSERT_TRUE(page.ok()) << page.error().message;
            auto links =
                db().queryRow("SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?", kAnn, label);
            int64_t n = -1;
            ASSERT_TRUE(links.ok() && links->scan(n).ok());
            EXPECT_EQ(page->Total, n) << slug;
        }
    }

    // Draws between 1 and most ids, with repeats possible, so the bulk operations also meet a list
    // that names one message twice. The result is empty when there are no messages; most must be
    // at least 1.
    std::vector<int64_t> pick(std::mt19937& rng, size_t most) {
        std::vector<int64_t> ids;
        // With no messages size() - 1 wraps round to the largest size_t. That is still a valid
        // range, and the return below comes before anything is drawn from it.
        std::uniform_int_distribution<size_t> any(0, messages.size() - 1);
        std::uniform_int_distribution<size_t> count(1, most);
        if (messages.empty()) return ids;
        for (size_t n = count(rng); n > 0; --n) ids.push_back(messages[any(rng)]);
        return ids;
    }

    // Both lists belong to the first account and must follow what the store deletes: later steps
    // draw their targets from them.
    std::vector<int64_t> userLabels, messages;
    int next = 0;
};

TEST_F(LabelCounts, FilledFromTheStoredMailAtTheStart) { expectCountsMatch("start"); }

TEST_F(LabelCounts, EqualAFullRecountAfterRandomActions) {
    // Fixed seeds let a failing sequence be run again with the same standard library. The store is
    // not reset between seeds, so each sequence goes on from the state the last one left.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        for (int step = 0; step < 40; ++step) {
            const int action = std::uniform_int_distribution<int>(0, 12)(rng);
            const std::vector<int64_t> ids = pick(rng, 4);
            // With nothing picked the single-message actions get id 0; they are still expected to
            // succeed and to leave the counts right.
            const int64_t one = ids.empty() ? 0 : ids.front();
            // Needs at least one user label. Cases 10 and 11 keep to that, one by creating a label
            // when none is left and the other by not deleting the last.
            const int64_t label = userLabels[std::uniform_int_distribution<size_t>(0, userLabels.size() - 1)(rng)];
            Status st = Status::Ok();
            switch (action) {
                case 0:
                    st = store::MarkMessageRead(db(), kAnn, one, rng() % 2 == 0);
                    break;
                case 1:
                    st = store::ToggleMessageStarred(db(), kAnn, one, rng() % 2 == 0);
                    break;
                case 2:
                    st = store::ArchiveMessage(db(), kAnn, one);
                    break;
                case 3:
                    st = store::BulkMarkRead(db(), kAnn, ids, rng() % 2 == 0);
                    break;
                case 4:
                    st = store::BulkAddLabel(db(), kAnn, ids, label);
                    break;
                case 5:
                    st = store::BulkRemoveLabel(db(), kAnn, ids, label);
                    break;
                case 6:
                    st = store::BulkArchiveMessages(db(), kAnn, ids);
                    break;
                case 7:
                    // The ids stay in messages, in contrast to the purge below, so later steps go
                    // on to change flags and labels of deleted mail.
                    st = store::BulkDeleteMessages(db(), kAnn, ids);
                    break;
                case 8:
                    st = store::MarkAllReadInLabel(db(), kAnn, "inbox", rng() % 2 == 0);
                    break;
                case 9: {
                    st = store::PurgeMessages(db(), kAnn, ids);
                    // The purged ids leave the list, so later steps don't pick them again.
                    std::erase_if(messages,
                                  [&](int64_t m) { return std::find(ids.begin(), ids.end(), m) != ids.end(); });
                    break;
                }
                case 10: {
                    auto gone = store::EmptyTrash(db(), kAnn);
                    st = gone.ok() ? Status::Ok() : Status(gone.error());
                    // The ids to forget come from the call's own result, because the test doesn't
                    // track which messages are in the trash.
                    if (gone.ok())
                        std::erase_if(messages, [&](int64_t m) {
                            return std::find(gone->begin(), gone->end(), m) != gone->end();
                        });
                    // Emptying the trash deletes the labels below it.
                    std::erase_if(userLabels, [&](int64_t l) {
                        auto r = db().queryRow("SELECT COUNT(*) FROM labels WHERE id = ?", l);
                        int64_t n = 0;
                        // A label whose lookup fails is treated as gone, just like one with a
                        // count of 0.
                        return !r.ok() || !r->scan(n).ok() || n == 0;
                    });
                    if (userLabels.empty()) {
                        auto id =
                            store::CreateLabelForUser(db(), kAnn, "Again " + std::to_string(step), "", std::nullopt);
                        ASSERT_TRUE(id.ok());
                        userLabels.push_back(*id);
                    }
                    break;
                }
                case 11: {
                    // A label is deleted only on every third step and only while another remains;
                    // otherwise this action brings new mail to both accounts. That keeps the
                    // labels from running out early.
                    if (step % 3 == 0 && userLabels.size() > 1) {
                        st = store::DeleteLabel(db(), kAnn, label);
                        // label is a copy and not a reference into the vector, so its value holds
                        // while elements are being removed.
                        std::erase(userLabels, label);
                    } else {
                        addMessage(kAnn);
                        addMessage(kBob);
                    }
                    break;
                }
                case 12:
                    st = store::DeleteMessage(db(), kAnn, one);
                    break;
            }
            ASSERT_TRUE(st.ok()) << "action " << action << ": " << st.error().message;
            // Checked after every step and not once at the end, so the trace names the seed, step
            // and action that first broke a count.
            expectCountsMatch("seed " + std::to_string(seed) + " step " + std::to_string(step) + " action " +
                              std::to_string(action));
            // A fatal assertion inside the helper returns from the helper alone. Without this line
            // the loop would go on and bury the first mismatch under later ones.
            if (HasFatalFailure()) return;
            // Purges and emptied trash shrink the list; one new message a step keeps the actions
            // supplied with targets.
            if (messages.size() < 4) addMessage(kAnn);
        }
    }
}

TEST_F(LabelCounts, GoWithTheirAccount) {
    // The account is removed by a plain SQL statement and not by a store function, so its count
    // rows have to disappear through the database itself.
    ASSERT_TRUE(db().exec("DELETE FROM users WHERE email = ?", kBob).ok());
    auto n = db().queryRow("SELECT COUNT(*) FROM label_counts WHERE email = ?", kBob);
    int64_t rows = -1;
    ASSERT_TRUE(n.ok() && n->scan(rows).ok());
    EXPECT_EQ(rows, 0);
    // The recount also covers the first account, whose rows must have survived the other's
    // removal.
    expectCountsMatch("after the account went");
}

// A copy's target: rows written while the counts are dropped leave the kept rows alone (a copy
// brings the source's counts with it), and the next ensureMailCounts recounts.
TEST_F(LabelCounts, DroppedForACopyThenRecounted) {
    const std::vector<Row> before = keptRows(db());
    ASSERT_TRUE(sql::dropMailCounts(db()).ok());
    EXPECT_FALSE(sql::mailCountsKept(db()));
    // Either of these changes would alter the counts if they were still being kept: a new inbox
    // link, and every read flag of the account turned round.
    addMessage(kAnn);
    ASSERT_TRUE(db().exec("UPDATE message_flags SET is_read = NOT is_read WHERE email = ?", kAnn).ok());
    // The table is still there and readable after the drop; only the counting has stopped.
    EXPECT_EQ(keptRows(db()), before) << "no trigger counted the new rows";

    ASSERT_TRUE(sql::ensureMailCounts(db()).ok());
    EXPECT_TRUE(sql::mailCountsKept(db()));
    expectCountsMatch("recounted");
    // Being right after a recount doesn't prove that counting goes on, so one more message is
    // added and checked.
    addMessage(kAnn);
    expectCountsMatch("counting again");
}

// A store whose counts an earlier version kept, with that version's link trigger (a lookup of
// the flags row per counter): the next start brings the trigger up to date, and the counts
// stay right through the new links and flag changes after it.
TEST_F(LabelCounts, EarlierTriggersAreBroughtUpToDate) {
    if (onMariaDB()) GTEST_SKIP() << "the trigger's text changed on SQLite only";
    // Reads the trigger's definition as SQLite stores it, so that two versions can be compared as
    // text.
    auto text = [&] {
        auto row = db().queryRow("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                 "label_counts_link_insert");
        std::string sql;
        EXPECT_TRUE(row.ok() && row->scan(sql).ok());
        return sql;
    };
    const std::string current = text();
    // The trigger first makes sure there is a row for the account and label, then adds 1 to links;
    // the loop below appends the other counters.
    std::string earlier =
        "CREATE TRIGGER label_counts_link_insert AFTER INSERT ON message_labels FOR EACH ROW BEGIN "
        "INSERT OR IGNORE INTO label_counts (email, label_id) VALUES (NEW.email, NEW.label_id); "
        "UPDATE label_counts SET links = links + 1";
    const std::pair<const char*, const char*> counters[] = {
        {"archived", "(f.is_archived IS 1)"},
        {"unread_live", "((f.is_read IS 0) AND (f.is_archived IS 0))"},
        {"unread_all", "(f.is_read IS 0)"},
        {"read_live", "((f.is_read IS 1) AND (f.is_archived IS 0))"},
    };
    // Each counter gets its own subquery, adding 1 if its condition holds and 0 if not; COALESCE
    // covers a message without a flags row. For a message that is neither read nor archived,
    // unread_live and unread_all rise by 1 while archived and read_live stay.
    for (const auto& [counter, term] : counters)
        earlier += std::string(", ") + counter + " = " + counter + " + COALESCE((SELECT " + term +
                   " FROM message_flags f WHERE f.email = NEW.email AND f.message_id = NEW.message_id), 0)";
    earlier += " WHERE email = NEW.email AND label_id = NEW.label_id; END";
    ASSERT_TRUE(db().exec("DROP TRIGGER label_counts_link_insert").ok());
    ASSERT_TRUE(db().exec(earlier).ok());
    // Proves that the trigger put in place by hand counts correctly, so a later mismatch must come
    // from the change-over.
    addMessage(kAnn);
    expectCountsMatch("counted by the earlier trigger");

    // SQLite changes this number whenever the schema changes, so an equal value before and after
    // shows that no trigger was dropped and created again.
    auto schemaVersion = [&] {
        auto row = db().queryRow("PRAGMA schema_version");
        int64_t v = -1;
        EXPECT_TRUE(row.ok() && row->scan(v).ok());
        return v;
    };
    ASSERT_TRUE(sql::ensureMailCounts(db()).ok());
    EXPECT_EQ(text(), current);
    // Up to date, a start changes nothing in the schema.
    const int64_t version = schemaVersion();
    ASSERT_TRUE(sql::ensureMailCounts(db()).ok());
    EXPECT_EQ(schemaVersion(), version);

    for (int i = 0; i < 3; ++i) addMessage(kAnn);
    addMessage(kBob);
    // Only even message ids are turned round, which leaves a mix of read and unread mail for the
    // checks.
    ASSERT_TRUE(
        db().exec("UPDATE message_flags SET is_read = NOT is_read WHERE email = ? AND message_id % 2 = 0", kAnn).ok());
    // The second label on an old message makes the new trigger count a link whose flags were
    // written long before.
    fx::link(db(), kAnn, messages.front(), userLabels.front());
    expectCountsMatch("counted by the current trigger");
}

// A batch of new mail stored with the triggers paused (as a first sync stores it): whatever the
// batch does to its new messages (links made and removed, flags changed) is counted, ordered and
// noted for the search index once, in its final state, at the end; an older message met on the
// way ends the pause first; after the batch every write is kept by the triggers again.
TEST_F(LabelCounts, KeptOnceForABatchOfNewMessages) {
    const int64_t older = messages.front();
    // The checks after the batch look at ids above this one. That takes in the batch's messages
    // and also the second account's four from SetUp, which were added after the first account's.
    const int64_t before = messages.back();
    {
        sql::BatchScope batch(db());
        ASSERT_TRUE(batch.ok()) << batch.status().error().message;
        // Pausing takes effect on SQLite; on MariaDB the object is inactive and the triggers go on
        // counting, so the rest of the test must hold either way.
        sql::NewMessagesUpkeep upkeep = sql::NewMessagesUpkeep::pause(db());
        EXPECT_EQ(upkeep.active(), !onMariaDB());
        for (int i = 0; i < 6; ++i) addMessage(kAnn);
        addMessage(kBob);
        // The last two messages of the first account. One gets an extra label, the other also
        // loses its inbox link below, so the two end in different states.
        const int64_t a = messages[messages.size() - 1], b = messages[messages.size() - 2];
        fx::link(db(), kAnn, a, userLabels[0]);
        fx::link(db(), kAnn, b, userLabels[1]);
        // The flags change after the links were made. Counting each link at the moment it was
        // written would give the wrong numbers here; only the final state is right.
        ASSERT_TRUE(db().exec("UPDATE message_flags SET is_read = NOT is_read, is_archived = NOT is_archived "
                              "WHERE email = ? AND message_id IN (?, ?)",
                              kAnn, a, b)
                        .ok());
        // The second of the two keeps nothing but its user label, so its inbox link must not
        // appear in the counts.
        ASSERT_TRUE(db().exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id <> ?", kAnn,
                              b, userLabels[1])
                        .ok());
        // Has to come before the commit, and before the older message is touched: this call does
        // the counting that the paused triggers left out.
        ASSERT_TRUE(upkeep.finish().ok());
        EXPECT_FALSE(upkeep.active());
        // After the pause: the triggers keep an older message's changes.
        fx::link(db(), kAnn, older, userLabels[2]);
        ASSERT_TRUE(db().exec("UPDATE message_flags SET is_read = NOT is_read WHERE message_id = ?", older).ok());
        // Added in the same batch but after the pause, so this message is counted by the triggers
        // while the six before it were counted by finish().
        addMessage(kAnn);
        ASSERT_TRUE(batch.commit().ok());
    }
    expectCountsMatch("after the batch");
    // Counts offending rows above the remembered id. The start value of -1 makes a failed query
    // differ from the 0 that is expected.
    auto none = [&](const char* q) {
        auto r = db().queryRow(q, before);
        int64_t n = -1;
        EXPECT_TRUE(r.ok() && r->scan(n).ok()) << q;
        return n;
    };
    // The comparison has to treat NULL as a value, and the engines spell that differently. With a
    // plain <> a link whose sort_time was never filled in would compare as NULL and escape the
    // count.
    const std::string otherTime = onMariaDB() ? "NOT (ml.sort_time <=> COALESCE(m.internal_date, m.date))"
                                              : "ml.sort_time IS NOT COALESCE(m.internal_date, m.date)";
    // The joined string is a temporary that lives until the end of the whole statement, so the
    // pointer from c_str() is valid during the call.
    EXPECT_EQ(none(("SELECT COUNT(*) FROM message_labels ml JOIN messages m ON m.id = ml.message_id "
                    "WHERE ml.message_id > ? AND " +
                    otherTime)
                       .c_str()),
              0)
        << "every new link has its message's time";
    // Applies only where the store has a search index; the pending table it reads belongs to that
    // index.
    if (sql::hasSearchIndex(db())) {
        EXPECT_EQ(
            none("SELECT COUNT(*) FROM messages WHERE id > ? AND id NOT IN (SELECT id FROM messages_fts_pending)"), 0)
            << "every new message waits for the search index";
    }

    // The pooled connections count again, the batch's one included.
    addMessage(kAnn);
    // Turning every read flag of the account round touches each of its messages, the batch's
    // included, so any row left with a wrong count would now drift visibly.
    ASSERT_TRUE(db().exec("UPDATE message_flags SET is_read = NOT is_read WHERE email = ?", kAnn).ok());
    expectCountsMatch("after the batch, triggers on");
}

// A paused batch rolled back keeps nothing of its messages, and the triggers count again.
TEST_F(LabelCounts, PausedBatchRolledBackLeavesTheCounts) {
    // Taken before the batch opens: after the rollback the kept rows must equal this exactly, with
    // nothing of the three messages left in them.
    const std::vector<Row> start = keptRows(db());
    const size_t known = messages.size();
    {
        sql::BatchScope batch(db());
        ASSERT_TRUE(batch.ok());
        // finish() is not called here, so the rollback arrives while the pause is still on.
        // Declared after the batch, this object is also destroyed before it.
        const sql::NewMessagesUpkeep upkeep = sql::NewMessagesUpkeep::pause(db());
        EXPECT_EQ(upkeep.active(), !onMariaDB());
        for (int i = 0; i < 3; ++i) addMessage(kAnn);
        ASSERT_TRUE(batch.rollback().ok());
    }
    // The ids handed out inside the batch no longer name any message, so they are dropped from the
    // list.
    messages.resize(known);
    EXPECT_EQ(keptRows(db()), start);
    for (int i = 0; i < 40; ++i) addMessage(kAnn);  // more than the pool has connections
    expectCountsMatch("counted after the rollback");
}

}  // namespace label_counts_test
