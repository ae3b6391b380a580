#include "mail/sync/full_sync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/sync/progress.hpp"
#include "sql/connect.hpp"
#include "sql/mail_counts.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/search_messages.hpp"
#include "store/mail/sync_state.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"

namespace qv::mail::sync::full_sync_test {
namespace {

using qv::synctest::doveadm;
using qv::synctest::importMessages;

class FullSyncTest : public qv::synctest::SyncFixture {
protected:
    void TearDown() override { setPassInterruptForTest(nullptr); }

    void fullSync(const FullSyncSteps& steps = {}) {
        Status st = FullSync(pool(), progress, user.address, user.password, connector(), {}, steps);
        ASSERT_TRUE(st) << st.error().message;
    }
    store::SyncState state(const std::string& mailbox) {
        auto s = store::GetSyncStateForMailbox(pool(), user.address, mailbox);
        EXPECT_TRUE(s && *s) << mailbox;
        return s && *s ? **s : store::SyncState{};
    }
    std::optional<store::Label> label(const std::string& slug) {
        auto l = store::GetLabelBySlug(pool(), user.address, slug);
        EXPECT_TRUE(l);
        return l ? *l : std::nullopt;
    }
    int64_t idOf(const std::string& messageID) {
        auto row =
            pool().queryRow("SELECT id FROM messages WHERE email = ? AND message_id = ?", user.address, messageID);
        return row ? row->int64(0).value_or(0) : 0;
    }
    const MailboxSnapshot* mailboxRow(const UserProgressSnapshot& s, const std::string& name) {
        if (!s.Mailboxes) return nullptr;
        for (const auto& m : *s.Mailboxes)
            if (m.Mailbox == name) return &m;
        return nullptr;
    }
};

// A mailbox of 450 messages, first synchronised by a run that stops after 250 of them (past
// its first checkpoint, as when the process ends), then by a complete run. The first run walks
// from the newest message down, so its checkpoint covers the newest 200.
class InterruptedSyncTest : public FullSyncTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedSyncTest, RestartAfterTheFirstCheckpointEndsWithEveryMessageOnce) {
    const int firstUID = GetParam();
    if (firstUID > 1) {  // UIDs 1 .. firstUID-1 come and go first
        importMessages(user.address, "INBOX", messages("gone", 1, firstUID - 1));
        doveadm({"expunge", "-u", user.address, "mailbox", "INBOX", "all"});
    }
    importMessages(user.address, "INBOX", messages("bulk", 1, 450));

    setPassInterruptForTest(
        [](std::string_view mailbox, int64_t handled) { return mailbox == "INBOX" && handled == 250; });
    qv::testing::LogCapture logs;
    fullSync();  // the run itself still succeeds; the mailbox is marked failed
    auto snap = progress.Snapshot(user.address);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Phase, "done");
    ASSERT_TRUE(mailboxRow(*snap, "INBOX"));
    EXPECT_EQ(mailboxRow(*snap, "INBOX")->Phase, "error");

    const int64_t lowestAtCheckpoint = firstUID + 249;  // the newest 200 are stored
    EXPECT_TRUE(logs.has(fmt::format("[sync] {}: INBOX checkpoint at 200/450 (highest={}, lowest_unsynced={})",
                                     user.address, firstUID + 449, lowestAtCheckpoint)))
        << logs.text();
    store::SyncState cp = state("INBOX");
    EXPECT_EQ(cp.HighestUID, firstUID + 449);
    EXPECT_EQ(cp.LowestUnsyncedUID, lowestAtCheckpoint);
    EXPECT_EQ(messageRows(), 250);

    setPassInterruptForTest(nullptr);
    logs.clear();
    fullSync();
    EXPECT_EQ(messageRows(), 450);
    EXPECT_EQ(distinctMessageIDs(), 450);
    EXPECT_EQ(store::GetMessageMailboxCount(pool(), user.address, "INBOX").first, 450);
    const store::SyncState done = state("INBOX");
    EXPECT_EQ(done.HighestUID, firstUID + 449);
    EXPECT_FALSE(done.LowestUnsyncedUID.has_value());
    EXPECT_TRUE(logs.has(fmt::format("[sync] {}: INBOX count matches IMAP (450)", user.address))) << logs.text();
    EXPECT_EQ(
        logs.count("INBOX resuming from checkpoint, filling older from UID " + std::to_string(lowestAtCheckpoint)), 1u);
    snap = progress.Snapshot(user.address);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Phase, "done");
    EXPECT_EQ(mailboxRow(*snap, "INBOX")->Phase, "done");

    // Nothing new: a third run only confirms the position.
    logs.clear();
    fullSync();
    EXPECT_EQ(messageRows(), 450);
    EXPECT_EQ(logs.count("INBOX already up to date"), 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstUID, InterruptedSyncTest, ::testing::Values(1, 57));

// A run asked to stop (the server shutting down) ends at its next message with "stopped",
// starts no further mailbox, and the next run picks up where the last checkpoint left it.
TEST_F(FullSyncTest, AStoppedRunEndsAtItsNextMessageAndTheNextRunResumes) {
    importMessages(user.address, "INBOX", messages("bulk", 1, 450));
    doveadm({"mailbox", "create", "-u", user.address, "Projects"});
    importMessages(user.address, "Projects", messages("project", 1, 5));

    std::stop_source stop;
    bool projectsBeforeStop = false, passedAfterStop = false;
    setPassInterruptForTest([&](std::string_view mailbox, int64_t handled) {
        if (stop.stop_requested()) passedAfterStop = true;
        if (mailbox == "Projects") projectsBeforeStop = true;
        if (mailbox == "INBOX" && handled == 250) stop.request_stop();
        return false;
    });
    Status st = FullSync(pool(), progress, user.address, user.password, connector(), stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "stopped");
    EXPECT_FALSE(passedAfterStop);  // no further message, no further mailbox
    EXPECT_LE(store::GetMessageMailboxCount(pool(), user.address, "INBOX").first, 251);
    EXPECT_EQ(store::GetMessageMailboxCount(pool(), user.address, "Projects").first, projectsBeforeStop ? 5 : 0);
    // The newest 200 were stored first and checkpointed.
    EXPECT_EQ(state("INBOX").HighestUID, 450);
    EXPECT_EQ(state("INBOX").LowestUnsyncedUID, 250);
    auto snap = progress.Snapshot(user.address);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Phase, "error");

    setPassInterruptForTest(nullptr);
    fullSync();
    EXPECT_EQ(messageRows(), 455);
    EXPECT_EQ(distinctMessageIDs(), 455);
    EXPECT_EQ(state("INBOX").HighestUID, 450);

    // Already stopped: nothing is attempted.
    std::stop_source stopped;
    stopped.request_stop();
    Status none = FullSync(pool(), progress, user.address, user.password, connector(), stopped.get_token());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "stopped");
}

// A first sync of several folders in many batches: afterwards every kept count equals a recount
// and every link has its message's time.
TEST_F(FullSyncTest, AFirstSyncKeepsEveryCountAndTheListOrderOfEveryLink) {
    importMessages(user.address, "INBOX", messages("kept", 1, 450));
    doveadm({"flags", "add", "-u", user.address, "\\Seen", "mailbox", "INBOX", "uid", "1:150"});
    doveadm({"mailbox", "create", "-u", user.address, "Projects"});
    importMessages(user.address, "Projects", messages("kept-project", 1, 5));
    importMessages(user.address, "Trash", messages("kept-binned", 1, 3));
    const std::string both = qv::synctest::testMessage(user.address, "kept-both", 1);
    qv::testing::deliverMessage(user.address, both, "INBOX");
    qv::testing::deliverMessage(user.address, both, "Archive");
    fullSync();

    auto rows = [&](const std::string& query) {
        std::vector<std::vector<int64_t>> out;
        auto r = pool().query(query);
        EXPECT_TRUE(r) << r.error().message;
        while (r && r->next()) {
            std::vector<int64_t> row;
            for (int c = 1; c < 7; ++c) row.push_back(r->int64(c).value_or(-1));
            if (row[0] != 0 || row[3] != 0) out.push_back(std::move(row));  // a label emptied keeps zeros
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto kept =
        rows("SELECT email, label_id, links, archived, unread_live, unread_all, read_live FROM label_counts");
    EXPECT_EQ(kept, rows(sql::mailCountsRecount(pool())));
    EXPECT_GE(kept.size(), 4u) << "inbox, projects, trash and archive";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels ml JOIN messages m ON m.id = ml.message_id "
                     "WHERE ml.email = ? AND ml.sort_time IS NOT COALESCE(m.internal_date, m.date)"),
              0);
    auto inbox = store::GetInboxCounts(pool(), user.address);
    ASSERT_TRUE(inbox) << inbox.error().message;
    // The message also in Archive stays out of the inbox.
    EXPECT_EQ(inbox->Total, 450);
    EXPECT_EQ(inbox->Unread, 300);
}

TEST_F(FullSyncTest, SameMessageInInboxAndArchiveIsOneMessageWithTwoMappings) {
    const std::string msg = qv::synctest::testMessage(user.address, "dup", 1);
    qv::testing::deliverMessage(user.address, msg, "INBOX");
    qv::testing::deliverMessage(user.address, msg, "Archive");
    fullSync();
    EXPECT_EQ(messageRows(), 1);
    const int64_t id = idOf("<dup-1@example.org>");
    auto maps = store::GetMessageMailboxes(pool(), user.address, id);
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->size(), 2u);
    EXPECT_TRUE(store::IsMessageMailboxCurrent(pool(), user.address, id, "INBOX").first);
    EXPECT_TRUE(store::IsMessageMailboxCurrent(pool(), user.address, id, "Archive").first);
    EXPECT_TRUE(store::HasLabel(pool(), user.address, id, "archive").first);
}

TEST_F(FullSyncTest, NestedFoldersGetLabelsAndParentsByTheirNames) {
    auto s = open();
    for (const char* mb : {"Work/Projects/2024", "Work/Reports", "Work", "Sent Items", "Shared/Team", "Shared"})
        ASSERT_TRUE(s->createMailbox(mb).ok()) << mb;
    (void)s->logout();
    // Dovecot lists Work/Projects as \Noselect: it holds no mail of its own.
    int i = 0;
    for (const char* mb : {"Work/Projects/2024", "Work/Reports", "Sent Items", "Sent", "Shared/Team", "Shared"})
        qv::testing::deliverMessage(user.address, qv::synctest::testMessage(user.address, "nest", ++i), mb);

    qv::testing::LogCapture logs;
    fullSync();

    auto work = label("work");
    ASSERT_TRUE(work);
    EXPECT_FALSE(work->ParentID.has_value());
    auto reports = label("work-reports");
    ASSERT_TRUE(reports);
    EXPECT_EQ(reports->Name, "Work/Reports");
    EXPECT_EQ(reports->ParentID, work->ID);
    EXPECT_FALSE(label("work-projects"));  // \Noselect: no label
    auto y2024 = label("work-projects-2024");
    ASSERT_TRUE(y2024);
    EXPECT_FALSE(y2024->ParentID.has_value());  // its parent has no label, so it stays on top
    EXPECT_FALSE(label("sent-items"));
    EXPECT_TRUE(store::HasLabel(pool(), user.address, idOf("<nest-3@example.org>"), "sent").first);
    EXPECT_TRUE(store::HasLabel(pool(), user.address, idOf("<nest-4@example.org>"), "sent").first);
    EXPECT_TRUE(store::HasLabel(pool(), user.address, idOf("<nest-1@example.org>"), "work-projects-2024").first);
    // Shared/… is skipped with a log line; a mailbox named Shared is synchronised.
    EXPECT_TRUE(logs.has(fmt::format("[sync] {}: skipping shared mailbox Shared/Team", user.address)));
    EXPECT_EQ(idOf("<nest-5@example.org>"), 0);
    EXPECT_TRUE(store::HasLabel(pool(), user.address, idOf("<nest-6@example.org>"), "shared").first);
    EXPECT_EQ(messageRows(), 5);
}

TEST_F(FullSyncTest, WrongPasswordFailsBeforeAnyTrackerRun) {
    qv::testing::LogCapture logs;
    Status st = FullSync(pool(), progress, user.address, "not-the-password", connector());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("imap connect: ", 0), 0u) << st.error().message;
    EXPECT_FALSE(progress.Snapshot(user.address));
    EXPECT_EQ(logs.text().find("not-the-password"), std::string::npos);
    EXPECT_EQ(st.error().message.find("not-the-password"), std::string::npos);
}

TEST_F(FullSyncTest, AFailingMailboxIsMarkedWhileTheRunEndsDone) {
    auto s = open();
    ASSERT_TRUE(s->createMailbox("Doomed").ok());
    (void)s->logout();
    qv::testing::deliverMessage(user.address, qv::synctest::testMessage(user.address, "doom", 1), "Doomed");
    qv::testing::deliverMessage(user.address, qv::synctest::testMessage(user.address, "ok", 1), "INBOX");
    // Another client deletes the mailbox after the listing.
    const std::string address = user.address;
    FullSyncSteps steps;
    steps.enforceArchiveOnIMAP = [address](std::string_view, imap::Session&) {
        doveadm({"mailbox", "delete", "-u", address, "Doomed"});
    };
    fullSync(steps);
    auto snap = progress.Snapshot(user.address);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Phase, "done");
    EXPECT_FALSE(snap->Active);
    const MailboxSnapshot* doomed = mailboxRow(*snap, "Doomed");
    ASSERT_TRUE(doomed);
    EXPECT_EQ(doomed->Phase, "error");
    EXPECT_EQ(doomed->LastError.rfind("status Doomed: ", 0), 0u) << doomed->LastError;
    ASSERT_TRUE(mailboxRow(*snap, "INBOX"));
    EXPECT_EQ(mailboxRow(*snap, "INBOX")->Phase, "done");
    EXPECT_EQ(messageRows(), 1);
}

TEST_F(FullSyncTest, ChangedUIDValidityForgetsTheOldUIDs) {
    auto s = open();
    ASSERT_TRUE(s->createMailbox("Box").ok());
    (void)s->logout();
    importMessages(user.address, "Box", messages("box", 1, 5));
    fullSync();
    const store::SyncState before = state("Box");
    ASSERT_EQ(before.HighestUID, 5);

    // The mailbox is recreated: two old messages and a new one under UIDs 1..3 of a new validity.
    doveadm({"mailbox", "delete", "-u", user.address, "Box"});
    s = open();
    ASSERT_TRUE(s->createMailbox("Box").ok());
    (void)s->logout();
    auto again = messages("box", 4, 6);
    importMessages(user.address, "Box", again);
    qv::testing::LogCapture logs;
    fullSync();
    const store::SyncState after = state("Box");
    ASSERT_NE(after.UIDValidity, before.UIDValidity);
    EXPECT_EQ(logs.count(fmt::format("Box UID validity changed ({} -> {}), re-syncing", *before.UIDValidity,
                                     *after.UIDValidity)),
              1u);
    EXPECT_EQ(after.HighestUID, 3);
    EXPECT_EQ(messageRows(), 6);
    auto uidIn = [&](const std::string& mid) {
        auto maps = store::GetMessageMailboxes(pool(), user.address, idOf(mid));
        if (!maps) return int64_t{-2};
        for (const auto& m : *maps)
            if (m.Mailbox == "Box") return m.UID;
        return int64_t{-1};
    };
    EXPECT_EQ(uidIn("<box-1@example.org>"), 0);  // gone: its old UID is forgotten
    EXPECT_EQ(uidIn("<box-4@example.org>"), 1);
    EXPECT_EQ(uidIn("<box-6@example.org>"), 3);

    // Later mail under the new validity is not hidden behind the old highest UID.
    importMessages(user.address, "Box", messages("box", 7, 8));
    fullSync();
    EXPECT_EQ(messageRows(), 8);
    EXPECT_EQ(state("Box").HighestUID, 5);
}

// After the mailbox is recreated under a new UIDVALIDITY, nothing stays current with an
// unknown UID, and the messages that did not come back lose the mailbox's folder label.
TEST_F(FullSyncTest, ChangedUIDValidityLeavesNoCurrentMappingWithoutAUIDAndNoGhostLabels) {
    auto s = open();
    ASSERT_TRUE(s->createMailbox("Box").ok());
    (void)s->logout();
    importMessages(user.address, "Box", messages("ghost", 1, 4));
    fullSync();
    ASSERT_EQ(state("Box").HighestUID, 4);

    doveadm({"mailbox", "delete", "-u", user.address, "Box"});
    s = open();
    ASSERT_TRUE(s->createMailbox("Box").ok());
    (void)s->logout();
    importMessages(user.address, "Box", messages("ghost", 3, 5));
    fullSync();

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND is_current = TRUE AND "
                     "(uid = 0 OR uid IS NULL)"),
              0);
    auto labelled = [&](const std::string& mid) {
        return store::HasLabel(pool(), user.address, idOf(mid), "box").first;
    };
    EXPECT_FALSE(labelled("<ghost-1@example.org>"));
    EXPECT_FALSE(labelled("<ghost-2@example.org>"));
    EXPECT_TRUE(labelled("<ghost-3@example.org>"));
    EXPECT_TRUE(labelled("<ghost-5@example.org>"));
    EXPECT_TRUE(store::IsMessageMailboxCurrent(pool(), user.address, idOf("<ghost-4@example.org>"), "Box").first);
    EXPECT_FALSE(store::IsMessageMailboxCurrent(pool(), user.address, idOf("<ghost-1@example.org>"), "Box").first);
}

TEST_F(FullSyncTest, AMessageThatFailedToStoreIsFetchedAgain) {
    ASSERT_TRUE(pool()
                    .exec("CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.subject = 'poison message 3' "
                          "BEGIN SELECT RAISE(ABORT, 'poisoned'); END")
                    .ok());
    importMessages(user.address, "INBOX", messages("poison", 1, 5));
    qv::testing::LogCapture logs;
    fullSync();
    EXPECT_EQ(messageRows(), 4);
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: INBOX error processing message uid=3: insertMessage: ", user.address)),
              1u);
    // The position leaves the failed message pending: nothing at or below it counts as stored.
    EXPECT_EQ(state("INBOX").HighestUID, 5);
    EXPECT_EQ(state("INBOX").LowestUnsyncedUID, 3);

    ASSERT_TRUE(pool().exec("DROP TRIGGER poison").ok());
    fullSync();
    EXPECT_EQ(messageRows(), 5);
    EXPECT_EQ(distinctMessageIDs(), 5);
    EXPECT_EQ(state("INBOX").HighestUID, 5);
}

// A message whose label link names no label fails in its batch, which is then stored message by
// message: only that message is left out (and fetched again), and no dangling link stays.
TEST_F(FullSyncTest, ALinkToAMissingLabelFailsOnlyItsMessage) {
    if (pool().dialect() != sql::Dialect::SQLite) GTEST_SKIP() << "the trigger is SQLite's";
    ASSERT_TRUE(pool()
                    .exec("CREATE TRIGGER dangling AFTER INSERT ON messages WHEN NEW.subject = 'dangling message 3' "
                          "BEGIN INSERT INTO message_labels (email, message_id, label_id) "
                          "VALUES (NEW.email, NEW.id, 987654321); END")
                    .ok());
    importMessages(user.address, "INBOX", messages("dangling", 1, 5));
    qv::testing::LogCapture logs;
    fullSync();
    EXPECT_EQ(messageRows(), 4);
    EXPECT_EQ(idOf("<dangling-3@example.org>"), 0);
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: INBOX error processing message uid=3: insertMessage: ", user.address)),
              1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 987654321 AND email = ?"), 0);
    auto dangling = pool().queryRow("SELECT COUNT(*) FROM pragma_foreign_key_check");
    ASSERT_TRUE(dangling);
    EXPECT_EQ(dangling->int64(0).value_or(-1), 0);
    EXPECT_EQ(state("INBOX").LowestUnsyncedUID, 3);

    ASSERT_TRUE(pool().exec("DROP TRIGGER dangling").ok());
    fullSync();
    EXPECT_EQ(messageRows(), 5);
    EXPECT_EQ(distinctMessageIDs(), 5);
}

// A first synchronisation stores the newest page before anything older, then commits the older
// windows kWindowsPerCommit at a time, each group recorded with its checkpoint; a resumption
// fills the older messages from the newest down the same way.
TEST_F(FullSyncTest, FirstSyncStoresTheNewestPageFirst) {
    static_assert(kCheckpointEvery == 200 && kWindowsPerCommit == 5);
    importMessages(user.address, "INBOX", messages("page", 1, 1400));
    struct Seen {
        int64_t handled, rows, oldest, highest, lowest;
    };
    std::vector<Seen> seen;
    auto oldestStored = [&] {
        return scalar("SELECT MIN(uid) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'");
    };
    // The seam is asked after each message and again after each checkpoint: the second call
    // for a count that ends a window comes once that window is committed and recorded.
    std::map<int64_t, int> calls;
    auto afterCheckpoint = [&](std::string_view mailbox, int64_t handled) {
        return mailbox == "INBOX" && handled > 0 && handled % 200 == 0 && ++calls[handled] == 2;
    };
    // The first window alone, then five together; stop there.
    setPassInterruptForTest([&](std::string_view mailbox, int64_t handled) {
        if (!afterCheckpoint(mailbox, handled)) return false;
        const store::SyncState st = state("INBOX");
        seen.push_back({handled, messageRows(), oldestStored(), st.HighestUID, st.LowestUnsyncedUID.value_or(0)});
        return handled == 1200;
    });
    fullSync();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].handled, 200);
    EXPECT_EQ(seen[1].handled, 1200);
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.handled);
        EXPECT_EQ(s.rows, s.handled);
        EXPECT_EQ(s.oldest, 1400 - s.handled + 1);  // exactly the newest `handled` messages
        EXPECT_EQ(s.highest, 1400);
        EXPECT_EQ(s.lowest, 1400 - s.handled);
    }
    EXPECT_GT(idOf("<page-1400@example.org>"), 0);
    EXPECT_EQ(idOf("<page-200@example.org>"), 0);

    // The resumption walks the older 200 from the newest down as well.
    seen.clear();
    calls.clear();
    setPassInterruptForTest([&](std::string_view mailbox, int64_t handled) {
        if (!afterCheckpoint(mailbox, handled)) return false;
        const store::SyncState st = state("INBOX");
        seen.push_back({handled, messageRows(), oldestStored(), st.HighestUID, st.LowestUnsyncedUID.value_or(0)});
        return false;
    });
    fullSync();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rows, 1400);
    EXPECT_EQ(seen[0].oldest, 1);
    EXPECT_EQ(seen[0].highest, 1400);
    EXPECT_EQ(seen[0].lowest, 0);

    setPassInterruptForTest(nullptr);
    fullSync();
    EXPECT_EQ(messageRows(), 1400);
    EXPECT_EQ(distinctMessageIDs(), 1400);
    EXPECT_EQ(state("INBOX").HighestUID, 1400);
    EXPECT_FALSE(state("INBOX").LowestUnsyncedUID.has_value());
}

// The store's files as a crash would leave them in the middle of a commit group: the messages
// of the open transaction are gone with the checkpoint that would have claimed them, so the
// position claims exactly what is stored, and the next run resumes below it and stores each
// message once.
TEST_F(FullSyncTest, ACrashBetweenCheckpointsLosesNothingThePositionClaims) {
    importMessages(user.address, "INBOX", messages("crash", 1, 1000));
    qv::testing::TempDir image;
    const std::string imagePath = image.file("crashed.db");
    bool copied = false;
    setPassInterruptForTest([&](std::string_view mailbox, int64_t handled) {
        if (mailbox != "INBOX" || handled != 700 || copied) return false;
        // Nothing writes meanwhile: this thread is the only writer, and it waits here.
        for (const char* suffix : {"", "-wal"})
            if (std::filesystem::exists(db.path() + suffix))
                std::filesystem::copy_file(db.path() + suffix, imagePath + suffix);
        copied = true;
        return false;
    });
    fullSync();
    ASSERT_TRUE(copied);
    EXPECT_EQ(messageRows(), 1000);

    qv::sql::Connected crashed = qv::testing::openSQLiteStore(imagePath);
    sql::Pool& after = *crashed.pool;
    auto count = [&](const std::string& q) {
        auto row = after.queryRow(q, user.address);
        return row ? row->int64(0).value_or(-1) : -1;
    };
    auto st = store::GetSyncStateForMailbox(after, user.address, "INBOX");
    ASSERT_TRUE(st && *st);
    const int64_t lowest = (*st)->LowestUnsyncedUID.value_or(0);
    EXPECT_EQ((*st)->HighestUID, 1000);
    EXPECT_EQ(lowest, 800);  // the first window's checkpoint: the group after it was still open
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?"), 1000 - lowest);
    EXPECT_EQ(count("SELECT MIN(uid) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'"), lowest + 1);

    setPassInterruptForTest(nullptr);
    Status resumed = FullSync(after, progress, user.address, user.password, connector());
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?"), 1000);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?"), 1000);
    st = store::GetSyncStateForMailbox(after, user.address, "INBOX");
    ASSERT_TRUE(st && *st);
    EXPECT_FALSE((*st)->LowestUnsyncedUID.has_value());
    after.close();
}

// A first sync does not wait for the search index: its messages are found while they wait for
// the catch-up the caller runs after it. A later incremental sync takes in whatever is still
// noted (a catch-up cut short by a crash) together with its own new messages.
TEST_F(FullSyncTest, AFirstSyncLeavesItsMessagesToTheSearchIndexCatchUp) {
    if (pool().dialect() != sql::Dialect::SQLite) GTEST_SKIP() << "the index is SQLite's";
    importMessages(user.address, "INBOX", messages("needle", 1, 30));
    auto waiting = [&] {
        return scalar("SELECT COUNT(*) FROM messages_fts_pending p JOIN messages m ON m.id = p.id WHERE m.email = ?");
    };
    auto indexed = [&] {
        return scalar(
            "SELECT COUNT(*) FROM messages_fts f JOIN messages m ON m.id = f.rowid "
            "WHERE messages_fts MATCH 'needle' AND m.email = ?");
    };
    auto found = [&] {
        auto page = store::SearchMessages(pool(), user.address, "subject:needle", 1, 100);
        EXPECT_TRUE(page) << page.error().message;
        return page ? page->Total : -1;
    };

    fullSync();
    EXPECT_EQ(waiting(), 30);
    EXPECT_EQ(indexed(), 0);
    EXPECT_EQ(found(), 30);

    importMessages(user.address, "INBOX", messages("needle", 31, 32));
    fullSync();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(indexed(), 32);
    EXPECT_EQ(found(), 32);
}

TEST_F(FullSyncTest, TwoRunsAtOnceStoreEachMessageOnce) {
    importMessages(user.address, "INBOX", messages("race", 1, 300));
    Status a, b;
    {
        std::jthread t1([&] { a = FullSync(pool(), progress, user.address, user.password, connector()); });
        std::jthread t2([&] { b = FullSync(pool(), progress, user.address, user.password, connector()); });
    }
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(messageRows(), 300);
    EXPECT_EQ(distinctMessageIDs(), 300);
}

}  // namespace
}  // namespace qv::mail::sync::full_sync_test
