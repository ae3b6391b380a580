#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mail/current_mappings.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "unit/store/mail_seed.hpp"

namespace current_mappings_test {

using namespace qv::store;
using namespace qv::storetest;

const std::string kAnn = "ann@example.org";

class CurrentMappings : public MailStoreTest {
protected:
    int64_t currentCount(const std::string& mailbox, int64_t uid) {
        return count(db(),
                     "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = ? AND uid = ? "
                     "AND is_current = TRUE",
                     {kAnn, mailbox, uid});
    }
    int64_t messages() { return count(db(), "SELECT COUNT(*) FROM messages WHERE email = ?", {kAnn}); }
    // What an older store may hold: two messages current at one place, stored without the rule.
    void dropRule() {
        ASSERT_TRUE(
            db().exec("DROP INDEX idx_mm_current_uid" + std::string(onMariaDB() ? " ON message_mailboxes" : "")).ok());
    }
    void place(int64_t message, const std::string& mailbox, int64_t uid) {
        ASSERT_TRUE(db().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                              "VALUES (?, ?, ?, ?, TRUE)",
                              kAnn, message, mailbox, uid)
                        .ok());
    }
};

// The store holds one current message at a mailbox's UID, whoever writes the second.
TEST_F(CurrentMappings, OneCurrentMessagePerMailboxAndUID) {
    addAccount(db(), kAnn);
    const int64_t first = addMessage(db(), kAnn);
    const int64_t second = addMessage(db(), kAnn);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, first, "INBOX", 48).ok());
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 48), first);
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 49), 0);
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 0), 0);

    (void)InsertMessageMailbox(db(), kAnn, second, "INBOX", 48);
    EXPECT_EQ(currentCount("INBOX", 48), 1);
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 48), first);

    // Places not known yet (UID 0), demoted rows and other mailboxes are not restricted.
    ASSERT_TRUE(MarkMailboxMappingCurrent(db(), kAnn, first, "Archive").ok());
    ASSERT_TRUE(MarkMailboxMappingCurrent(db(), kAnn, second, "Archive").ok());
    EXPECT_EQ(currentCount("Archive", 0), 2);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, second, "Junk", 48).ok());
    const int64_t uids[] = {48};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", uids).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, second, "INBOX", 48).ok());
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 48), second);
}

// An upgraded store's duplicates: the oldest message stays with the others' labels and flags;
// a duplicate with nothing of its own left goes, one a queued job still names stays.
TEST_F(CurrentMappings, FoldingDuplicatesKeepsLabelsAndFlags) {
    addAccount(db(), kAnn);
    dropRule();
    SeedMessage archived;
    archived.archived = true;
    const int64_t keep = addMessage(db(), kAnn, archived);
    SeedMessage starred;
    starred.starred = true;
    starred.read = true;
    const int64_t twin = addMessage(db(), kAnn, starred);
    const int64_t queued = addMessage(db(), kAnn);
    place(keep, "INBOX", 48);
    place(twin, "INBOX", 48);
    place(queued, "INBOX", 48);
    link(db(), kAnn, keep, labelID(db(), kAnn, "inbox"));
    link(db(), kAnn, twin, labelID(db(), kAnn, "inbox"));
    link(db(), kAnn, twin, labelID(db(), kAnn, "starred"));
    const int64_t named[] = {queued};
    ASSERT_TRUE(EnqueueOutbox(db(), kAnn, kOpSetSeen, std::span<const int64_t>(named), true).ok());
    // A place with one current message is left as it is.
    const int64_t alone = addMessage(db(), kAnn);
    place(alone, "INBOX", 50);

    auto folded = FoldDuplicateCurrentMappings(db());
    ASSERT_TRUE(folded.ok()) << folded.error().message;
    EXPECT_EQ(folded->Places, 1);
    EXPECT_EQ(folded->Demoted, 2);
    EXPECT_EQ(folded->Removed, 1);

    EXPECT_EQ(currentCount("INBOX", 48), 1);
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 48), keep);
    EXPECT_EQ(linksOf(db(), keep),
              (std::vector<int64_t>{labelID(db(), kAnn, "inbox"), labelID(db(), kAnn, "starred")}));
    EXPECT_TRUE(flag(db(), keep, "is_starred"));
    EXPECT_TRUE(flag(db(), keep, "is_read"));
    EXPECT_FALSE(flag(db(), keep, "is_archived")) << "a copy was in the inbox";
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM messages WHERE id = ?", {twin}), 0);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM messages WHERE id = ?", {queued}), 1);
    EXPECT_EQ(*MessageCurrentAtUID(db(), kAnn, "INBOX", 50), alone);

    // The rule holds from now on.
    const int64_t late = addMessage(db(), kAnn);
    (void)InsertMessageMailbox(db(), kAnn, late, "INBOX", 48);
    EXPECT_EQ(currentCount("INBOX", 48), 1);
}

}  // namespace current_mappings_test
