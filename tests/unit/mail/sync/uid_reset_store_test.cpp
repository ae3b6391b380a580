// The mapping and position store operations synchronisation adds, on SQLite and (registered
// again by qv_test_on_mariadb) on the MariaDB test server.
#include <gtest/gtest.h>

#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/sync_state.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace sync_mapping_store_test {

using namespace qv::store;
using namespace qv::storetest;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

// Two accounts are set up so that the tests can show an operation on Ann's mailbox leaving Bob's
// mailbox of the same name alone.
class SyncMappingStore : public EngineStoreTest {
protected:
    void SetUp() override {
        addUser(db(), kAnn);
        addUser(db(), kBob);
    }
    // Each call inserts the same values without a Message-ID, and still makes a separate row. A
    // failed insert is recorded and gives 0.
    int64_t message(const std::string& email) {
        auto id = InsertMessage(db(), email, "", "", "", "s", "a@b", "", "[]", "[]", "", std::nullopt, 1, std::nullopt);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }
    std::vector<MessageMailbox> ordered(const std::string& email, int64_t id) {
        auto r = GetMessageMailboxesOrdered(db(), email, id);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::vector<MessageMailbox>{};
    }
};

TEST_F(SyncMappingStore, ResetMailboxUIDsForgetsTheMailboxsUIDsAndRestartsItsPosition) {
    const int64_t m1 = message(kAnn), m2 = message(kAnn), other = message(kBob);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1, "INBOX", 500).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m1, "Archive", 7).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m2, "INBOX", 501).ok());
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", std::vector<int64_t>{501}).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, other, "INBOX", 500).ok());
    // Ann's INBOX starts at highest UID 900 with 12 as the lowest unsynced UID, under validity 1.
    // The reset has to clear the first two and replace the third.
    ASSERT_TRUE(UpsertSyncStateFull(db(), kAnn, "INBOX", 900, 12, 1).ok());
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "Archive", 7, 1).ok());
    ASSERT_TRUE(UpsertSyncState(db(), kBob, "INBOX", 900, 1).ok());

    // A new UID validity means that the old UIDs no longer identify messages, so neither the
    // mappings nor the position may keep them.
    ASSERT_TRUE(ResetMailboxUIDs(db(), kAnn, "INBOX", 2).ok());

    auto st = GetSyncStateForMailbox(db(), kAnn, "INBOX");
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->HighestUID, 0);
    EXPECT_FALSE((*st)->LowestUnsyncedUID.has_value());
    EXPECT_EQ((*st)->UIDValidity, 2);
    // Rows stay; their UIDs are forgotten and they wait, demoted, to be seen again; only in
    // that mailbox.
    EXPECT_EQ(ordered(kAnn, m1)[0].UID, 0);
    // The Archive mapping of the same message keeps its UID, since the reset covers one mailbox
    // and not the whole message.
    EXPECT_EQ(ordered(kAnn, m1)[1].UID, 7);
    EXPECT_EQ(ordered(kAnn, m2)[0].UID, 0);
    EXPECT_FALSE(IsMessageMailboxCurrent(db(), kAnn, m1, "INBOX").first);
    EXPECT_TRUE(IsMessageMailboxCurrent(db(), kAnn, m1, "Archive").first);
    EXPECT_FALSE(IsMessageMailboxCurrent(db(), kAnn, m2, "INBOX").first);
    // The count includes mappings that are not current, which shows that both rows survived the
    // reset.
    EXPECT_EQ(GetMessageMailboxCount(db(), kAnn, "INBOX").first, 2);
    // Ann's other mailbox and Bob's INBOX keep their positions, so the reset is bound to both
    // account and mailbox.
    EXPECT_EQ((*GetSyncStateForMailbox(db(), kAnn, "Archive"))->HighestUID, 7);
    EXPECT_EQ((*GetSyncStateForMailbox(db(), kBob, "INBOX"))->HighestUID, 900);
    EXPECT_EQ(ordered(kBob, other)[0].UID, 500);

    // The position grows again from the new validity's UIDs.
    ASSERT_TRUE(UpsertSyncStateFull(db(), kAnn, "INBOX", 3, std::nullopt, 2).ok());
    // The new position 3 lies far below the former 900, so the old highest UID no longer holds it
    // up.
    EXPECT_EQ((*GetSyncStateForMailbox(db(), kAnn, "INBOX"))->HighestUID, 3);
}

// For a mailbox with no stored position, the reset creates one with highest UID 0, the given
// validity and a sync time.
TEST_F(SyncMappingStore, ResetMailboxUIDsCreatesAMissingPosition) {
    ASSERT_TRUE(ResetMailboxUIDs(db(), kAnn, "Fresh", 44).ok());
    auto st = GetSyncStateForMailbox(db(), kAnn, "Fresh");
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->HighestUID, 0);
    EXPECT_EQ((*st)->UIDValidity, 44);
    EXPECT_TRUE((*st)->LastSyncedAt.has_value());
}

// The order is that of insertion, not of name or UID: Zeta with UID 5 comes before Alpha.
TEST_F(SyncMappingStore, OrderedMappingsComeOldestFirstWithUnknownUIDsAsZero) {
    const int64_t m = message(kAnn);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m, "Zeta", 5).ok());
    // Plain SQL is used to store a NULL UID, which must read back as 0 and make the mapping
    // unusable.
    ASSERT_TRUE(db().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, ?, NULL)",
                          kAnn, m, "Alpha")
                    .ok());
    // IMAP UIDs are 32-bit, at most 4294967295, and this one is 8589934592. The shift needs the
    // int64_t operand because it would overflow an int.
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, m, "Big", int64_t{1} << 33).ok());
    const auto got = ordered(kAnn, m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Mailbox, "Zeta");
    EXPECT_EQ(got[1].Mailbox, "Alpha");
    EXPECT_EQ(got[1].UID, 0);
    EXPECT_TRUE(usableMapping(got[0]));
    EXPECT_FALSE(usableMapping(got[1]));
    EXPECT_FALSE(usableMapping(got[2]));  // beyond what IMAP can carry
    // Asking for Ann's message under Bob's address finds nothing, so a message ID alone does not
    // open another account's mappings.
    EXPECT_TRUE(ordered(kBob, m).empty());

    auto any = GetAnyMessageMailbox(db(), kAnn, m);
    ASSERT_TRUE(any && *any);
    // For a message without mappings the call succeeds and holds no value, so callers must check
    // the result and then the optional.
    auto none = GetAnyMessageMailbox(db(), kAnn, m + 1000);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace sync_mapping_store_test
