/*
 * Checks the cleanup steps that bring inbox labels and the archived flag in line with the
 * mailboxes a message is really in. Each test builds messages from rows in message_mailboxes and
 * links in message_labels, runs one or two steps for Ann's account and then looks at the links or
 * flags that remain. The steps return how many rows they changed, and several are run twice
 * because a second run must find nothing to do. A mapping counts as a present location only while
 * it is current, a distinction many of the cases turn on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mail/inbox_cleanup.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace inbox_cleanup_test {

using namespace qv::store;
using namespace qv::storetest;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

// Describes one message_mailboxes row to insert; current = false makes it a demoted row, a place
// the message used to be in.
struct Mapping {
    std::string mailbox;
    bool current = true;
};

class InboxCleanupStore : public EngineStoreTest {
protected:
    void SetUp() override {
        // Label ids are looked up per account, so the three members below hold Ann's labels and do
        // not fit Bob's messages.
        addAccount(db(), kAnn);
        addAccount(db(), kBob);
        inbox_ = labelID(db(), kAnn, "inbox");
        spam_ = labelID(db(), kAnn, "spam");
        trash_ = labelID(db(), kAnn, "trash");
    }
    int64_t message(const std::vector<Mapping>& maps, const SeedMessage& seed = {}, const std::string& email = kAnn) {
        const int64_t id = addMessage(db(), email, seed);
        // UIDs start at 100 plus the message id and rise by one per mapping: message 3 with two
        // mappings gets 103 and 104.
        int64_t uid = 100 + id;
        for (const auto& m : maps) {
            auto r = db().exec(
                "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?)",
                email, id, m.mailbox, uid++, m.current);
            EXPECT_TRUE(r.ok()) << r.error().message;
        }
        return id;
    }
    bool hasLink(int64_t id, int64_t label) {
        return count(db(), "SELECT COUNT(*) FROM message_labels WHERE message_id = ? AND label_id = ?", {id, label}) ==
               1;
    }
    // Unwraps a step's row count. On an error it returns -1, which no real count can equal, so the
    // caller's comparison fails as well.
    int64_t ok(const qv::Result<int64_t>& r) {
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : -1;
    }
    int64_t inbox_ = 0, spam_ = 0, trash_ = 0;
};

TEST_F(InboxCleanupStore, OutsideInboxRemovesLinksOfMessagesNoLongerInTheInbox) {
    // A message sent to oneself may have its only copy in Sent and still belong in the inbox, so
    // the recipient decides between the two Sent cases.
    const std::string toSelf = R"([{"name":"","address":"ann@example.org"}])";
    const std::string toOther = R"([{"name":"","address":"zed@example.org"}])";
    struct Case {
        const char* name;
        std::vector<Mapping> maps;
        std::string to;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"only in Work", {{"Work"}}, toOther, false},
        {"in INBOX", {{"INBOX"}}, toOther, true},
        {"demoted INBOX, current Work", {{"INBOX", false}, {"Work"}}, toOther, false},
        {"Sent to self", {{"Sent"}}, toSelf, true},
        {"Sent to someone else", {{"Sent"}}, toOther, false},
        {"demoted Sent to self", {{"Sent", false}}, toSelf, false},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(message(c.maps, SeedMessage{}.To(c.to)));
        link(db(), kAnn, ids.back(), inbox_);
    }
    // This message is only in Work, just like the first case, so nothing but the account keeps its
    // link in place.
    const int64_t bobMsg = message({{"Work"}}, {}, kBob);
    const int64_t bobInbox = labelID(db(), kBob, "inbox");
    link(db(), kBob, bobMsg, bobInbox);

    int64_t expectRemoved = 0;
    // The expected count is taken from the table, 4 of the 6 cases here, so a new case needs no
    // change below.
    for (const auto& c : cases) expectRemoved += c.keeps ? 0 : 1;
    EXPECT_EQ(ok(RemoveInboxLinksOutsideInbox(db(), kAnn, inbox_)), expectRemoved);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(hasLink(ids[i], inbox_), cases[i].keeps) << cases[i].name;
    EXPECT_TRUE(hasLink(bobMsg, bobInbox)) << "another account's links stay";
    EXPECT_EQ(ok(RemoveInboxLinksOutsideInbox(db(), kAnn, inbox_)), 0) << "a second run changes nothing";
}

TEST_F(InboxCleanupStore, WithoutMappingRemovesOnlyLinksOfUnmappedMessages) {
    const int64_t unmapped = message({});
    // A demoted row is still a row. This step looks for messages with no mapping at all, so this
    // link stays and the count is 1.
    const int64_t demotedOnly = message({{"INBOX", false}});
    for (int64_t id : {unmapped, demotedOnly}) link(db(), kAnn, id, inbox_);
    EXPECT_EQ(ok(RemoveInboxLinksWithoutMapping(db(), kAnn, inbox_)), 1);
    EXPECT_FALSE(hasLink(unmapped, inbox_));
    EXPECT_TRUE(hasLink(demotedOnly, inbox_));
}

TEST_F(InboxCleanupStore, SpamLinkedMessagesLoseTheInboxLinkAndSelfHealLeavesThemOut) {
    // The message is currently in INBOX, so its mailbox alone would justify the inbox link; the
    // spam label overrules it.
    const int64_t id = message({{"INBOX"}});
    link(db(), kAnn, id, inbox_);
    link(db(), kAnn, id, spam_);
    EXPECT_EQ(ok(RemoveInboxLinksOfSpam(db(), kAnn, inbox_, spam_)), 1);
    EXPECT_FALSE(hasLink(id, inbox_));
    EXPECT_TRUE(hasLink(id, spam_));
    // In INBOX only and without an inbox link, the message is what self-heal looks for. If the
    // spam label did not exclude it, this step would put back the link just removed.
    EXPECT_EQ(ok(SelfHealInboxLinks(db(), kAnn, inbox_, spam_, trash_)), 0);
    EXPECT_FALSE(hasLink(id, inbox_));
}

TEST_F(InboxCleanupStore, ArchiveOnlyMessagesAreMarkedArchived) {
    const int64_t onlyArchive = message({{"Archive"}});
    const int64_t alsoInbox = message({{"Archive"}, {"INBOX"}});
    // The mailbox name must match as a whole: Archives begins with Archive but does not count.
    const int64_t archives = message({{"Archives"}});
    // The demoted Work row is ignored, so this message counts as being in Archive only and makes
    // up the 2 together with onlyArchive.
    const int64_t demotedElsewhere = message({{"Archive"}, {"Work", false}});
    const int64_t bobMsg = message({{"Archive"}}, {}, kBob);
    EXPECT_EQ(ok(MarkArchiveOnlyMessagesArchived(db(), kAnn)), 2);
    EXPECT_TRUE(flag(db(), onlyArchive, "is_archived"));
    EXPECT_TRUE(flag(db(), demotedElsewhere, "is_archived"));
    EXPECT_FALSE(flag(db(), alsoInbox, "is_archived"));
    EXPECT_FALSE(flag(db(), archives, "is_archived"));
    EXPECT_FALSE(flag(db(), bobMsg, "is_archived"));
    // Messages that already carry the flag are not counted again.
    EXPECT_EQ(ok(MarkArchiveOnlyMessagesArchived(db(), kAnn)), 0);
}

TEST_F(InboxCleanupStore, SelfHealLinksInboxOnlyMessagesThatQualify) {
    // Only this message meets every condition. The others each miss one: archived, also in another
    // mailbox, in the trash, no longer in INBOX, or linked already.
    const int64_t plain = message({{"INBOX"}});
    const int64_t archived = message({{"INBOX"}}, SeedMessage{}.Archived());
    const int64_t alsoWork = message({{"INBOX"}, {"Work"}});
    const int64_t trashed = message({{"INBOX"}});
    link(db(), kAnn, trashed, trash_);
    const int64_t demoted = message({{"INBOX", false}});
    const int64_t already = message({{"INBOX"}});
    link(db(), kAnn, already, inbox_);

    // The count of 1 also shows that the message already linked is neither linked twice nor
    // reported as a change.
    EXPECT_EQ(ok(SelfHealInboxLinks(db(), kAnn, inbox_, spam_, trash_)), 1);
    EXPECT_TRUE(hasLink(plain, inbox_));
    for (int64_t id : {archived, alsoWork, trashed, demoted}) EXPECT_FALSE(hasLink(id, inbox_)) << id;
    EXPECT_TRUE(hasLink(already, inbox_));
    EXPECT_EQ(ok(SelfHealInboxLinks(db(), kAnn, inbox_, spam_, trash_)), 0);
}

TEST_F(InboxCleanupStore, MissingSpamOrTrashLabelIdMatchesNothing) {
    const int64_t trashed = message({{"INBOX"}});
    link(db(), kAnn, trashed, trash_);
    const int64_t plain = message({{"INBOX"}});
    // -1 stands for a missing label: the trash link no longer excludes, plain still heals.
    EXPECT_EQ(ok(SelfHealInboxLinks(db(), kAnn, inbox_, -1, -1)), 2);
    EXPECT_TRUE(hasLink(plain, inbox_));
    EXPECT_TRUE(hasLink(trashed, inbox_));
    // No message is linked to label -1, so a missing spam label removes nothing instead of
    // clearing the whole inbox.
    EXPECT_EQ(ok(RemoveInboxLinksOfSpam(db(), kAnn, inbox_, -1)), 0);
}

}  // namespace inbox_cleanup_test
