/*
 * Exercises the store functions that record in which server mailbox, and under which UID, each
 * message lies. Rows in message_mailboxes are inserted or promoted, demoted by clearing
 * is_current, and then read back through the store or by direct SQL. A demoted row stays as
 * history, so being mapped and being current are tested apart. The first fixture has two accounts,
 * to show that changes and reads stay within one. The second adds 1,001 INBOX rows, so that a
 * demotion runs in several batches and can be made to fail in a chosen one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "sql/tx.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace message_mailboxes_test {

using namespace qv::store;
using namespace qv::storetest;
using qv::Status;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

// Base for the mapping tests: two messages of kAnn and one of kBob, with no mailbox rows written
// here. Each test adds the places it needs, so its UIDs can be read off its own lines.
class MailboxMappingStore : public EngineStoreTest {
protected:
    void SetUp() override {
        addUser(db(), kAnn);
        addUser(db(), kBob);
        m1_ = addMessage(db(), kAnn);
        m2_ = addMessage(db(), kAnn);
        bobMsg_ = addMessage(db(), kBob);
    }
    // Returns a value, so it can only use the non-fatal EXPECT; after a failed read the test goes
    // on with whatever flag came back.
    bool current(int64_t id, const std::string& mailbox, const std::string& email = kAnn) {
        auto [yes, st] = IsMessageMailboxCurrent(db(), email, id, mailbox);
        EXPECT_TRUE(st.ok()) << st.error().message;
        return yes;
    }
    // Reads the column directly and without asking for is_current, so it also gives the UID of a
    // demoted row.
    int64_t uidOf(int64_t id, const std::string& mailbox) {
        return count(db(), "SELECT uid FROM message_mailboxes WHERE message_id = ? AND mailbox = ?", {id, mailbox});
    }
    // Sorted (mailbox, uid) pairs of a message.
    std::vector<std::pair<std::string, int64_t>> mappings(int64_t id) {
        // The account is fixed to kAnn, so for a message of kBob this list would be empty.
        auto list = GetMessageMailboxes(db(), kAnn, id);
        EXPECT_TRUE(list.ok()) << list.error().message;
        std::vector<std::pair<std::string, int64_t>> out;
        if (list)
            for (const auto& m : *list) out.emplace_back(m.Mailbox, m.UID);
        // Pairs compare by mailbox name first and then by UID, which frees the expected lists from
        // the order the store returns.
        std::sort(out.begin(), out.end());
        return out;
    }
    int64_t m1_ = 0, m2_ = 0, bobMsg_ = 0;
};

// A message that comes back to a mailbox under another UID must reuse its row: the second insert
// turns the demoted row current again and replaces 10 with 25.
TEST_F(MailboxMappingStore, InsertPromotesADemotedMappingWithTheNewUID) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 10).ok());
    EXPECT_TRUE(current(m1_, "INBOX"));
    const int64_t uids[] = {10};
    // Demotion by mailbox goes by UID and not by message id, hence the 10 from the insert above.
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", uids).ok());
    EXPECT_FALSE(current(m1_, "INBOX"));

    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 25).ok());
    EXPECT_TRUE(current(m1_, "INBOX"));
    EXPECT_EQ(uidOf(m1_, "INBOX"), 25);
    // One row after two inserts shows that message and mailbox identify the place, and the UID is
    // only a value in it.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_mailboxes WHERE message_id = ?", {m1_}), 1);
}

// The server's flags kept per place: a first read records them, a later read of the same UID
// leaves them (the flag follower compares against them), a new UID starts over, and the
// follower's and write-back's updates touch only the named current places.
TEST_F(MailboxMappingStore, ServerFlagsAreKeptPerPlaceAndUID) {
    // Gives the Seen and Flagged values kept for one message in INBOX. A row without flags and a
    // message with no current row both give two empty values, so an empty result alone does not
    // prove that the row exists.
    const auto kept = [&](int64_t id) {
        std::pair<std::optional<bool>, std::optional<bool>> out;
        auto flags = GetCurrentMailboxFlags(db(), kAnn, "INBOX");
        EXPECT_TRUE(flags.ok());
        if (flags)
            for (const MailboxFlags& f : *flags)
                if (f.MessageID == id) out = {f.ServerSeen, f.ServerFlagged};
        return out;
    };
    using Kept = std::pair<std::optional<bool>, std::optional<bool>>;
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "INBOX", 7).ok());
    EXPECT_EQ(kept(m2_), Kept(std::nullopt, std::nullopt)) << "never read from the server";

    // The two booleans are Seen and then Flagged, as the expected pair on the next line shows.
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m1_, "INBOX", 5, false, true).ok());
    EXPECT_EQ(kept(m1_), Kept(false, true));
    // Same UID with both flags turned round. Had the store taken them over, the difference between
    // the old and the new server state would be lost before anything could compare them.
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m1_, "INBOX", 5, true, false).ok());
    EXPECT_EQ(kept(m1_), Kept(false, true)) << "a later read of the same UID hid a change";
    // The insert that carries no flags must not wipe them either, as long as the UID is still 5.
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 5).ok());
    EXPECT_EQ(kept(m1_), Kept(false, true));

    // UID 5 is m1_ and UID 7 is m2_, so one call has to reach two rows.
    const int64_t both[] = {5, 7};
    ASSERT_TRUE(KeepServerFlag(db(), kAnn, "INBOX", ServerFlag::Seen, true, both).ok());
    EXPECT_EQ(kept(m1_), Kept(true, true));
    // Only Seen is written: m2_ goes from nothing to Seen = true, while its Flagged stays unknown
    // instead of becoming false.
    EXPECT_EQ(kept(m2_), Kept(true, std::nullopt));
    // The same mailbox name and UIDs under kBob, where no such rows exist. The call still
    // succeeds, and the rows of kAnn keep Flagged = true.
    ASSERT_TRUE(KeepServerFlag(db(), kBob, "INBOX", ServerFlag::Flagged, false, both).ok());
    EXPECT_EQ(kept(m1_), Kept(true, true)) << "another account's update reached this one";

    // UID 5 becomes 9 with no flags supplied, so both values go back to unknown.
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 9).ok());
    EXPECT_EQ(kept(m1_), Kept(std::nullopt, std::nullopt)) << "flags of the old UID kept for the new one";
    // Nothing is kept for UID 9 yet, so this read counts as the first one and is recorded.
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m1_, "INBOX", 9, true, true).ok());
    EXPECT_EQ(kept(m1_), Kept(true, true));
    // Here the UID changes and flags arrive in the same call: the new values replace the old at
    // once, with no empty state in between.
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m1_, "INBOX", 11, false, false).ok());
    EXPECT_EQ(kept(m1_), Kept(false, false));
}

// The places an archive import or a seeding writes in its transaction: a changed UID drops the
// flags kept for the old one (they belong to another message on the server), an unchanged one
// keeps them, a new place starts without.
TEST_F(MailboxMappingStore, PlacesWrittenTogetherDropFlagsKeptForAnOldUID) {
    using Kept = std::pair<std::optional<bool>, std::optional<bool>>;
    // As in the test above, but for a chosen mailbox, since this test also looks at Archive.
    const auto kept = [&](int64_t id, const std::string& mailbox) {
        Kept out;
        auto flags = GetCurrentMailboxFlags(db(), kAnn, mailbox);
        EXPECT_TRUE(flags.ok());
        if (flags)
            for (const MailboxFlags& f : *flags)
                if (f.MessageID == id) out = {f.ServerSeen, f.ServerFlagged};
        return out;
    };
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m1_, "INBOX", 5, true, true).ok());
    ASSERT_TRUE(InsertMessageMailboxSeen(db(), kAnn, m2_, "INBOX", 7, false, true).ok());
    // Demotes m2_ by its UID 7, so that the batch below has to promote an existing row whose UID
    // does not change.
    const int64_t demote[] = {7};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", demote).ok());

    // One row for each case: m1_ in INBOX goes from UID 5 to 6, m2_ in INBOX keeps 7 but is
    // demoted, and m1_ in Archive is a new place.
    std::vector<MessageMailboxRow> rows = {{m1_, "INBOX", 6}, {m2_, "INBOX", 7}, {m1_, "Archive", 3}};
    for (int i = 0; i < 300; ++i) rows.push_back({m2_, "Old" + std::to_string(i), i + 1});  // over one statement
    // InsertMessageMailboxes takes a transaction and not the pool, so all 303 rows are written
    // inside one withTx call.
    ASSERT_TRUE(
        qv::sql::withTx(db(), [&](qv::sql::Tx& tx) -> Status { return InsertMessageMailboxes(tx, kAnn, rows); }).ok());
    EXPECT_EQ(kept(m1_, "INBOX"), Kept(std::nullopt, std::nullopt)) << "flags of the old UID kept for the new one";
    EXPECT_EQ(uidOf(m1_, "INBOX"), 6);
    EXPECT_TRUE(current(m2_, "INBOX"));
    // Being demoted and promoted again does not cost the flags; only a different UID does.
    EXPECT_EQ(kept(m2_, "INBOX"), Kept(false, true));
    EXPECT_TRUE(current(m1_, "Archive"));
    EXPECT_EQ(kept(m1_, "Archive"), Kept(std::nullopt, std::nullopt));
    // The last row of the batch, i = 299 with UID 300, shows that the rows beyond the first
    // statement were written too.
    EXPECT_EQ(uidOf(m2_, "Old299"), 300);
}

// The upgrade's one-time mark: current INBOX copies kept out of the inbox become exempt, except
// one whose archive here has not reached the server yet; copies in the inbox, demoted places
// and other mailboxes stay as they are.
TEST_F(MailboxMappingStore, TheUpgradeMarksWithheldInboxCopiesExemptUnlessAnArchiveIsUnderWay) {
    // The system labels have to exist before labelID can look up the inbox label to link.
    ASSERT_TRUE(EnsureSystemLabels(db(), kAnn).ok());
    ASSERT_TRUE(EnsureSystemLabels(db(), kBob).ok());
    const int64_t shown = addMessage(db(), kAnn), archiving = addMessage(db(), kAnn), gone = addMessage(db(), kAnn);
    // Only this message carries the inbox label here, so it is the one copy of kAnn that is not
    // withheld.
    link(db(), kAnn, shown, labelID(db(), kAnn, "inbox"));
    uint32_t uid = 1;
    // UIDs are given in list order: m1_ gets 1, shown 2, archiving 3 and gone 4. The demotion and
    // the expected results below rely on these numbers.
    for (int64_t id : {m1_, shown, archiving, gone})
        ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, id, "INBOX", uid++).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "Sent", 9).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "INBOX", 1).ok());
    const int64_t demoted[] = {4};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", demoted).ok());
    // Two archive jobs in the outbox, with message_ids as a JSON array. The failed one for
    // archiving still counts as under way and holds back the mark; the finished one for m1_ does
    // not.
    ASSERT_TRUE(db().exec("INSERT INTO imap_outbox (email, op, message_ids, status, retries) VALUES "
                          "(?, 'move_to_archive', ?, 'failed', 5), (?, 'move_to_archive', ?, 'done', 0)",
                          kAnn, "[" + std::to_string(archiving) + "]", kAnn, "[" + std::to_string(m1_) + "]")
                    .ok());

    auto marked = MarkWithheldInboxCopiesExempt(db());
    ASSERT_TRUE(marked.ok()) << marked.error().message;
    // The call names no account and marks in all of them: m1_ of kAnn and bobMsg_ of kBob. Left
    // out are shown (has the label), archiving (open job), gone (demoted) and m2_ (in Sent).
    EXPECT_EQ(*marked, 2);
    EXPECT_EQ(*GetExemptINBOXUIDs(db(), kAnn), std::vector<int64_t>{1});
    EXPECT_EQ(*GetExemptINBOXUIDs(db(), kBob), std::vector<int64_t>{1});
}

// The exempt mark belongs to the INBOX place of a message, and the list of UIDs gives it only
// while that place is current.
TEST_F(MailboxMappingStore, InboxCopiesKeptOutAreExemptOnlyWhileCurrent) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 3).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "INBOX", 4).ok());
    // A second place of m1_, whose UID 8 must not turn up in the INBOX list.
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "Sent", 8).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "INBOX", 3).ok());
    ASSERT_TRUE(MarkInboxExempt(db(), kAnn, m1_).ok());
    ASSERT_TRUE(MarkInboxExempt(db(), kBob, bobMsg_).ok());
    // Only UID 3 is listed: m2_ with UID 4 is current in INBOX but was never marked.
    EXPECT_EQ(*GetExemptINBOXUIDs(db(), kAnn), std::vector<int64_t>{3});
    const int64_t gone[] = {3};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", gone).ok());
    EXPECT_TRUE(GetExemptINBOXUIDs(db(), kAnn)->empty());
}

// Marking a place current needs no UID. A missing row is created with UID 0, which stands for
// unknown, while an existing row keeps the UID it has.
TEST_F(MailboxMappingStore, MarkCurrentInsertsWithUnknownUIDAndKeepsAKnownOne) {
    ASSERT_TRUE(MarkMailboxMappingCurrent(db(), kAnn, m1_, "Archive").ok());
    EXPECT_TRUE(current(m1_, "Archive"));
    EXPECT_EQ(uidOf(m1_, "Archive"), 0);

    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "Archive", 77).ok());
    // m2_ has no INBOX row, so naming INBOX as the one to keep demotes every place the message
    // has.
    ASSERT_TRUE(DemoteOtherMailboxMappings(db(), kAnn, m2_, "INBOX").ok());
    EXPECT_FALSE(current(m2_, "Archive"));
    ASSERT_TRUE(MarkMailboxMappingCurrent(db(), kAnn, m2_, "Archive").ok());
    EXPECT_TRUE(current(m2_, "Archive"));
    EXPECT_EQ(uidOf(m2_, "Archive"), 77);
}

// Demoting the others clears only their current state; the rows and their UIDs stay, so the
// message still counts as mapped to INBOX.
TEST_F(MailboxMappingStore, DemoteOthersKeepsTheNamedMailboxAndHistory) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 1).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "Archive", 2).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "Work", 3).ok());
    ASSERT_TRUE(DemoteOtherMailboxMappings(db(), kAnn, m1_, "Archive").ok());
    EXPECT_FALSE(current(m1_, "INBOX"));
    EXPECT_TRUE(current(m1_, "Archive"));
    EXPECT_FALSE(current(m1_, "Work"));
    auto [mapped, st] = IsMessageMailboxMapped(db(), kAnn, m1_, "INBOX");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(mapped);
    EXPECT_EQ(mappings(m1_), (std::vector<std::pair<std::string, int64_t>>{{"Archive", 2}, {"INBOX", 1}, {"Work", 3}}));
}

// UID 5 is used three times on purpose: in INBOX and Work of kAnn and in INBOX of kBob. A demotion
// that matched by UID alone would hit all three.
TEST_F(MailboxMappingStore, DemoteByUIDTouchesOnlyThatMailboxAndAccount) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 5).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "INBOX", 6).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "Work", 5).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "INBOX", 5).ok());
    // An empty UID list is a success that demotes nothing, not a demotion of the whole mailbox.
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", {}).ok());
    EXPECT_TRUE(current(m1_, "INBOX"));

    // No row has UID 99; an unknown UID is passed over without an error.
    const int64_t uids[] = {5, 99};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", uids).ok());
    EXPECT_FALSE(current(m1_, "INBOX"));
    EXPECT_TRUE(current(m2_, "INBOX"));
    EXPECT_TRUE(current(m2_, "Work"));
    EXPECT_TRUE(current(bobMsg_, "INBOX", kBob));
}

// Each row but that of m1_ fails one condition: m2_ has no known UID, m3 is no longer current in
// INBOX, and bobMsg_ belongs to the other account.
TEST_F(MailboxMappingStore, CurrentINBOXMappingsLeaveOutUnknownUIDsAndDemotedRows) {
    const int64_t m3 = addMessage(db(), kAnn);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 11).ok());
    ASSERT_TRUE(MarkMailboxMappingCurrent(db(), kAnn, m2_, "INBOX").ok());  // UID 0
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m3, "INBOX", 13).ok());
    // Archive is named before m3 has a place there; the effect is only that its INBOX row is
    // demoted.
    ASSERT_TRUE(DemoteOtherMailboxMappings(db(), kAnn, m3, "Archive").ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m3, "Archive", 14).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "INBOX", 15).ok());

    auto list = GetCurrentINBOXMappings(db(), kAnn);
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].MessageID, m1_);
    EXPECT_EQ((*list)[0].UID, 11);
}

TEST_F(MailboxMappingStore, CountIncludesDemotedRowsOfTheMailboxOnly) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "Work", 1).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "Work", 2).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2_, "INBOX", 3).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "Work", 1).ok());
    // Demotes the Work row of m1_, which must still be counted below, so the result stays 2.
    ASSERT_TRUE(DemoteOtherMailboxMappings(db(), kAnn, m1_, "INBOX").ok());
    auto [n, st] = GetMessageMailboxCount(db(), kAnn, "Work");
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(n, 2);
    auto [none, st2] = GetMessageMailboxCount(db(), kAnn, "Nowhere");
    ASSERT_TRUE(st2.ok());
    // A mailbox without rows is an ordinary zero and not an error.
    EXPECT_EQ(none, 0);
}

// A message of another account looks like one with no row: the status is ok, both answers are
// false and the list is empty.
TEST_F(MailboxMappingStore, ExistenceTestsAnswerFalseForOtherAccountsAndUnknownRows) {
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bobMsg_, "INBOX", 1).ok());
    auto [cur, st1] = IsMessageMailboxCurrent(db(), kAnn, bobMsg_, "INBOX");
    auto [mapped, st2] = IsMessageMailboxMapped(db(), kAnn, bobMsg_, "INBOX");
    EXPECT_TRUE(st1.ok() && st2.ok());
    EXPECT_FALSE(cur);
    EXPECT_FALSE(mapped);
    auto list = GetMessageMailboxes(db(), kAnn, bobMsg_);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
}

TEST_F(MailboxMappingStore, ReadFailuresComeBackWithFalseAndZero) {
    // The pool is closed only after SetUp has written the seed rows, so each read below fails in
    // the database itself. Callers must look at the status, since false and 0 are also valid
    // answers.
    db().close();
    auto [cur, st1] = IsMessageMailboxCurrent(db(), kAnn, m1_, "INBOX");
    EXPECT_FALSE(cur);
    EXPECT_FALSE(st1.ok());
    auto [n, st2] = GetMessageMailboxCount(db(), kAnn, "INBOX");
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(st2.ok());
    EXPECT_FALSE(GetCurrentINBOXMappings(db(), kAnn).ok());
}

// Fails any demotion of `bad`, so the batch holding it fails and later batches never run.
void failUpdatesOf(qv::sql::Pool& db, int64_t bad) {
    // The id goes into the SQL text because a trigger body cannot take bound parameters.
    const std::string id = std::to_string(bad);
    // SQLite takes the condition in WHEN and stops with RAISE, while the other dialect tests it
    // with IF and uses SIGNAL. Both refuse any UPDATE of the row, not just one that clears
    // is_current.
    auto r = db.dialect() == qv::sql::Dialect::SQLite
                 ? db.exec(
                       "CREATE TRIGGER fail_demote BEFORE UPDATE ON message_mailboxes FOR EACH ROW WHEN "
                       "OLD.message_id = " +
                       id + " BEGIN SELECT RAISE(ABORT, 'demote refused'); END")
                 : db.exec(
                       "CREATE TRIGGER fail_demote BEFORE UPDATE ON message_mailboxes FOR EACH ROW "
                       "IF OLD.message_id = " +
                       id +
                       " THEN SIGNAL SQLSTATE '45000' "
                       "SET MESSAGE_TEXT = 'demote refused'; END IF");
    // A fatal failure here leaves only this helper; the calling test would go on without the
    // trigger.
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// Adds enough INBOX rows for three batches, two of 500 and one with a single message, so that the
// borders between batches can be tested.
class InboxDemotion : public MailboxMappingStore {
protected:
    // 1,001 messages, each current in INBOX; ids in insertion order.
    void SetUp() override {
        // The base must run first, because the bulk messages are inserted for kAnn.
        MailboxMappingStore::SetUp();
        // 11 x 10 x 10 rows cut to 1,001 (MariaDB caps recursive queries at 1,000 steps).
        const std::string digits =
            "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
            "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL "
            "SELECT 10)";
        // The subquery has eleven rows, 0 to 10. Leaving b and c only ten of them gives 11 x 10 x
        // 10 = 1,100 combinations, which LIMIT cuts to 1,001.
        auto r = db().exec("INSERT INTO messages (email, subject) SELECT ?, 'bulk' FROM " + digits + " a, " + digits +
                               " b, " + digits + " c WHERE b.d < 10 AND c.d < 10 LIMIT 1001",
                           kAnn);
        ASSERT_TRUE(r.ok()) << r.error().message;
        // Uses the message id as the UID, which makes the UIDs distinct without a second counter.
        auto m = db().exec(
            "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
            "SELECT email, id, 'INBOX', id, TRUE FROM messages WHERE subject = 'bulk'");
        ASSERT_TRUE(m.ok()) << m.error().message;
        // The order matters: tests pick a batch by position in ids_, for example ids_[500] as the
        // first of the second batch.
        auto rows = db().query("SELECT id FROM messages WHERE subject = 'bulk' ORDER BY id");
        ASSERT_TRUE(rows.ok());
        while (rows->next()) ids_.push_back(rows->int64(0).value_or(0));
        ASSERT_EQ(ids_.size(), 1001u);
    }
    // Counts the bulk messages alone, so an INBOX row a test adds for m1_ does not change the
    // result.
    int64_t stillCurrent() {
        return count(db(),
                     "SELECT COUNT(*) FROM message_mailboxes WHERE mailbox = 'INBOX' AND is_current = 1 "
                     "AND message_id IN (SELECT id FROM messages WHERE subject = 'bulk')");
    }
    std::vector<int64_t> ids_;
};

TEST_F(InboxDemotion, DemotesEveryListedMessageAcrossBatches) {
    // Two rows that must survive: the INBOX place of a message not in the list, and the Archive
    // place of one that is.
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1_, "INBOX", 5000).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, ids_[0], "Archive", 1).ok());
    ASSERT_TRUE(DemoteMessageIDsFromINBOX(db(), kAnn, ids_).ok());
    EXPECT_EQ(stillCurrent(), 0);
    EXPECT_TRUE(current(m1_, "INBOX"));
    EXPECT_TRUE(current(ids_[0], "Archive"));
}

// Each batch takes effect as a whole or not at all, and the first failure ends the run with its
// error. A caller can therefore find part of the list demoted.
TEST_F(InboxDemotion, AFailingBatchKeepsEarlierBatchesAndStopsLaterOnes) {
    // Batches are ids[0..499], ids[500..999], ids[1000].
    struct Case {
        size_t failAt;
        int64_t current;  // INBOX mappings still current afterwards
    };
    // Failing at 0 or 499 stops the first batch, so all 1,001 stay current, even the rows before
    // 499. Failing at 500 or 999 leaves 1,001 - 500 = 501, and failing at 1000 leaves one.
    for (const Case c : {Case{0, 1001}, Case{499, 1001}, Case{500, 501}, Case{999, 501}, Case{1000, 1}}) {
        SCOPED_TRACE(c.failAt);
        // Restores the rows the case before has demoted. It must run before the trigger exists,
        // which would refuse this update as well.
        ASSERT_TRUE(db().exec("UPDATE message_mailboxes SET is_current = 1").ok());
        failUpdatesOf(db(), ids_[c.failAt]);
        Status st = DemoteMessageIDsFromINBOX(db(), kAnn, ids_);
        EXPECT_FALSE(st.ok());
        // The text raised by the trigger must reach the caller in the returned status.
        EXPECT_NE(st.error().message.find("demote refused"), std::string::npos) << st.error().message;
        EXPECT_EQ(stillCurrent(), c.current);
        // Removed at the end of each case, so that the next reset can update the row and the
        // trigger name is free again.
        ASSERT_TRUE(db().exec("DROP TRIGGER fail_demote").ok());
    }
}

TEST_F(InboxDemotion, EmptyListRunsNothing) {
    // With this trigger in place, an update that touched the whole mailbox would fail instead of
    // passing unnoticed.
    failUpdatesOf(db(), ids_[0]);
    EXPECT_TRUE(DemoteMessageIDsFromINBOX(db(), kAnn, {}).ok());
    EXPECT_EQ(stillCurrent(), 1001);
}

}  // namespace message_mailboxes_test
