/*
 * Checks the inbox label repair against a seeded mail store. The fixture builds messages with
 * chosen current mailboxes and links labels to them by hand, so a test can create the mismatches
 * that the repair looks for. It then runs the repair with the log captured and compares both the
 * log lines and the resulting labels and flags. The tests cover a full repair, a repeat that finds
 * nothing to do, an account with no labels, and a statement that fails.
 */
#include <gtest/gtest.h>

#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "support/log_capture.hpp"
#include "unit/store/mail_seed.hpp"

namespace cleanup_test {

using namespace qv::storetest;
using qv::testing::LogCapture;

const std::string kAnn = "ann@example.org";

class InboxCleanupRun : public MailStoreTest {
protected:
    int64_t message(const std::vector<std::string>& currentIn, const SeedMessage& seed = {}) {
        const int64_t id = addMessage(db(), kAnn, seed);
        // Gives each message its own run of uids: message 3 in two mailboxes gets 30 and 31, and
        // message 4 starts at 40. The runs stay apart for up to ten mailboxes per message.
        int64_t uid = 10 * id;
        for (const auto& box : currentIn) {
            auto r = db().exec(
                "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, TRUE)",
                kAnn, id, box, uid++);
            EXPECT_TRUE(r.ok());
        }
        return id;
    }
    bool linked(int64_t id, const std::string& slug) {
        return count(db(), "SELECT COUNT(*) FROM message_labels WHERE message_id = ? AND label_id = ?",
                     {id, labelID(db(), kAnn, slug)}) == 1;
    }
};

TEST_F(InboxCleanupRun, RepairsInOrderLogsTheCountsAndASecondRunChangesNothing) {
    addAccount(db(), kAnn);
    const int64_t inbox = labelID(db(), kAnn, "inbox"), spam = labelID(db(), kAnn, "spam");
    const int64_t inWork = message({"Work"});
    const int64_t unmapped = message({});
    // Really in INBOX, so the first step leaves its inbox label alone; the spam label makes the
    // second step remove it. The last step must not put it back, hence one self-healed label and
    // not two.
    const int64_t spammy = message({"INBOX"});
    const int64_t archiveOnly = message({"Archive"});
    const int64_t unlabelled = message({"INBOX"});
    for (int64_t id : {inWork, unmapped, spammy}) link(db(), kAnn, id, inbox);
    link(db(), kAnn, spammy, spam);

    LogCapture log;
    qv::mail::live::cleanupInboxLabels(db(), kAnn);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[sync] ann@example.org: cleanupInboxLabels removed 2 inbox labels (messages no longer in INBOX)",
                  "[sync] ann@example.org: cleanupInboxLabels removed 1 inbox labels from spam-labeled messages",
                  "[sync] ann@example.org: cleanupInboxLabels set 1 messages as archived (Archive mapping)",
                  "[sync] ann@example.org: cleanupInboxLabels self-healed 1 missing inbox labels",
              }));
    EXPECT_FALSE(linked(inWork, "inbox"));
    EXPECT_FALSE(linked(unmapped, "inbox"));
    EXPECT_FALSE(linked(spammy, "inbox"));
    EXPECT_TRUE(flag(db(), archiveOnly, "is_archived"));
    EXPECT_TRUE(linked(unlabelled, "inbox"));

    log.clear();
    qv::mail::live::cleanupInboxLabels(db(), kAnn);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(InboxCleanupRun, WithoutAnInboxLabelNothingRunsAndAFailedFirstStatementStopsTheRest) {
    addUser(db(), kAnn);  // no labels at all
    LogCapture log;
    qv::mail::live::cleanupInboxLabels(db(), kAnn);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(qv::mail::live::spamLabelIDForHeal(db(), kAnn), -1);
    EXPECT_EQ(qv::mail::live::trashLabelIDForHeal(db(), kAnn), -1);

    ASSERT_TRUE(qv::store::EnsureSystemLabels(db(), kAnn).ok());
    // The labels must exist by now, or the repair would end early as above and never reach a
    // statement that can fail.
    ASSERT_TRUE(db().exec("DROP TABLE message_mailboxes").ok());
    qv::mail::live::cleanupInboxLabels(db(), kAnn);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // Position 0 makes this a prefix check, so the error text that follows is left open.
    EXPECT_EQ(lines[0].rfind("[sync] ann@example.org: cleanupInboxLabels error: ", 0), 0u) << lines[0];
}

}  // namespace cleanup_test
