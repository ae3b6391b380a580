/*
 * Runs the write-back actions against a real IMAP server and compares three things afterwards: the
 * mailboxes and flags on the server, the mappings and jobs in the store, and the error or log
 * text. A typical test delivers a message, stores it with the UID it was given, runs an action and
 * then looks at the server again. Most actions are called directly with a connector; the tests
 * about queueing go through the outbox and a Worker instead. The stored mapping of mailbox and UID
 * links the two sides, so it has to exist before an action can find a message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "integration/writeback/writeback_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"
#include "mail/writeback/append_sent.hpp"
#include "mail/writeback/worker.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace qv::writebacktest::actions_dovecot_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using namespace qv::mail::writeback;

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
// An unset list counts as not holding the uid, so a false answer alone does not tell a missing
// mailbox from one without the message. Tests that depend on the difference check has_value first.
bool has(const std::optional<std::vector<uint32_t>>& list, uint32_t uid) {
    return list && std::find(list->begin(), list->end(), uid) != list->end();
}

// What the mail view does when a message is opened: the store first, then one queued job; the
// running worker carries it to the server.
TEST_F(WritebackDovecot, MarkReadReachesTheServerWithinAboutASecond) {
    const uint32_t uid = deliver("unread");
    const int64_t id = storeMessage({{"INBOX", uid}});
    Worker worker(db.handle(), cfg);
    // Stands in for the server's own shutdown signal. No stop is requested on it here; the worker
    // is ended by Stop below.
    std::stop_source server;
    worker.Start(server.get_token());

    // One watching session, opened before the clock starts, so its login is not counted.
    auto watch = open();
    ASSERT_TRUE(watch->examine("INBOX").ok());
    const auto isSeen = [&] {
        // Stays false when the fetch returns nothing for the uid, so a vanished message reads as
        // unread. Each call fetches anew over the one open session.
        bool seen = false;
        EXPECT_TRUE(watch
                        ->uidFetch(std::vector<uint32_t>{uid}, mail::imap::FetchFlags,
                                   [&](mail::imap::FetchedMessage&& m) { seen = m.hasFlag("\\Seen"); })
                        .ok());
        return seen;
    };
    // Without this check a message that arrived already seen would let the test pass with no work
    // done by the worker.
    ASSERT_FALSE(isSeen());

    // The clock starts before the store is changed, so the measured time covers the store writes,
    // the wait for the worker's next tick and the IMAP exchange.
    const auto started = std::chrono::steady_clock::now();
    const int64_t ids[] = {id};
    ASSERT_TRUE(store::BulkMarkRead(*db.pool(), user.address, ids, true).ok());
    ASSERT_TRUE(
        store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetSeen, std::span<const int64_t>(ids), true).ok());
    // The predicate keeps its last answer in seen, which is why the result of waitUntil can be
    // dropped. The 5 s limit is wider than the 2 s bound below, so a change that lands after 3 s
    // fails as slow, not as missing.
    bool seen = false;
    (void)waitUntil([&] { return seen = isSeen(); }, {.limit = 5s, .every = 20ms});
    // Taken before Stop, so that shutting the worker down does not count.
    const auto took = std::chrono::steady_clock::now() - started;
    // The worker is stopped and the session logged out before the ASSERT that may leave the test
    // early.
    worker.Stop(5s);
    (void)watch->logout();
    ASSERT_TRUE(seen);
    // One 500 ms tick plus one short IMAP exchange; the margin absorbs a loaded machine.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// An account on which the server does not create Junk and Archive by itself.
class WritebackWithoutJunkOrArchive : public WritebackDovecot {
protected:
    // Replaces the fixture's default user, so the tests on this class can watch a target mailbox
    // being created or a substitute being chosen.
    testing::MailUser makeUser() override { return mailUserWithout({"Junk", "Archive"}); }
};

TEST_F(WritebackWithoutJunkOrArchive, ArchiveCreatesTheArchiveMailboxWhenMissing) {
    // Proves the starting point: if the server provided Archive after all, the check for its
    // creation would show nothing.
    ASSERT_FALSE(uidsIn("Archive").has_value());
    const uint32_t uid = deliver("to archive");
    const int64_t id = storeMessage({{"INBOX", uid}});
    const int64_t ids[] = {id};
    Status st =
        IMAPMoveToArchive(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;

    auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived.has_value()) << "Archive was not created";
    EXPECT_EQ(archived->size(), 1u);
    // The move must also take the message out of its source; a plain copy would satisfy the two
    // checks above.
    EXPECT_FALSE(has(uidsIn("INBOX"), uid));
    EXPECT_FALSE(current(id, "INBOX")) << "the source mapping is demoted after a verified move";
}

TEST_F(WritebackWithoutJunkOrArchive, JunkGoesToAnExistingSpamMailbox) {
    {
        // Spam is made over a session of its own, which is logged out before the action opens
        // another one.
        auto s = open();
        ASSERT_TRUE(s->createMailbox("Spam").ok());
        (void)s->logout();
    }
    const uint32_t uid = deliver("cheap pills");
    const int64_t ids[] = {storeMessage({{"INBOX", uid}})};
    Status st = IMAPMoveToJunk(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto spam = uidsIn("Spam");
    ASSERT_TRUE(spam.has_value());
    // Junk is missing and Spam exists, so the single message has to turn up in Spam.
    EXPECT_EQ(spam->size(), 1u);
    EXPECT_FALSE(uidsIn("Junk").has_value()) << "no Junk mailbox is created when Spam exists";
}

// Last of the three cases for choosing the junk target: an existing Junk is used first, then an
// existing Spam, and with neither present Junk is created.
TEST_F(WritebackWithoutJunkOrArchive, JunkIsCreatedWhenNeitherJunkNorSpamExists) {
    const uint32_t uid = deliver("cheap watches");
    const int64_t ids[] = {storeMessage({{"INBOX", uid}})};
    Status st = IMAPMoveToJunk(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto junk = uidsIn("Junk");
    ASSERT_TRUE(junk.has_value());
    EXPECT_EQ(junk->size(), 1u);
}

// Where the server provides Junk, an extra Spam mailbox does not win over it.
TEST_F(WritebackDovecot, JunkPrefersTheJunkMailboxWhenBothExist) {
    {
        auto s = open();
        ASSERT_TRUE(s->createMailbox("Spam").ok());
        (void)s->logout();
    }
    const uint32_t uid = deliver("cheap pills");
    const int64_t ids[] = {storeMessage({{"INBOX", uid}})};
    ASSERT_TRUE(
        IMAPMoveToJunk(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids).ok());
    EXPECT_EQ(uidsIn("Junk")->size(), 1u);
    // Spam was created above, so it can be listed and must come back empty.
    EXPECT_TRUE(uidsIn("Spam")->empty());
}

// Trash/A/B goes before Trash/A (a mailbox with children cannot be deleted), then the root is
// emptied and stays.
TEST_F(WritebackDovecot, EmptyTrashDeletesChildrenBeforeParentsThenEmptiesTheRoot) {
    {
        auto s = open();
        ASSERT_TRUE(s->createMailbox("Trash/A").ok());
        ASSERT_TRUE(s->createMailbox("Trash/A/B").ok());
        // Differs from the root only in letter case. It must not be taken for a child of Trash, so
        // it is neither deleted nor counted in the log line below.
        ASSERT_TRUE(s->createMailbox("trash/old").ok());
        (void)s->logout();
    }
    // One message at each level, so the run has to remove mailboxes that still hold mail as well
    // as empty the root.
    deliver("t1", "Trash");
    deliver("a1", "Trash/A");
    deliver("b1", "Trash/A/B");
    testing::LogCapture logs;
    Status st = IMAPEmptyTrash(user.address, user.password, qv::mail::sync::configuredConnector(cfg));
    ASSERT_TRUE(st.ok()) << st.error().message;

    EXPECT_EQ(logs.count("empty-trash subfolder"), 0u) << logs.text();
    // The 2 stands for Trash/A/B and Trash/A; the root is emptied, not removed, and trash/old is
    // left out.
    EXPECT_TRUE(logs.has("[sync] " + user.address + ": emptied IMAP trash (Trash, 2 subfolder(s) removed)"))
        << logs.text();
    EXPECT_FALSE(uidsIn("Trash/A/B").has_value());
    EXPECT_FALSE(uidsIn("Trash/A").has_value());
    auto root = uidsIn("Trash");
    ASSERT_TRUE(root.has_value());
    // The root must still exist and hold nothing: t1 is gone, but the mailbox itself was not
    // deleted.
    EXPECT_TRUE(root->empty());
    EXPECT_TRUE(uidsIn("trash/old").has_value()) << "the prefix test keeps letter case";
}

// Another client's message flagged \Deleted but not yet expunged must survive our work in the
// same mailbox: no CLOSE, no bare EXPUNGE.
TEST_F(WritebackDovecot, OurExpungesLeaveAnotherClientsDeletedMessageAlone) {
    // Each message has one part: mine is flagged and later expunged by its UID, theirs belongs to
    // the other client, and purged is removed by the purge action.
    const uint32_t mine = deliver("mine");
    const uint32_t theirs = deliver("theirs");
    const uint32_t purged = deliver("[E2E-AUTO] seed", "INBOX", user.address);
    {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidStore({theirs}, mail::imap::Session::FlagMode::Add, {"\\Deleted"}).ok());
        // UNSELECT leaves the mailbox without expunging. CLOSE would remove the message just
        // flagged \Deleted and spoil the setup.
        ASSERT_TRUE(other->unselect().ok());
        (void)other->logout();
    }
    const int64_t id = storeMessage({{"INBOX", mine}});
    const int64_t seed = storeMessage({{"INBOX", purged}}, "[E2E-AUTO] seed", user.address);

    const int64_t ids[] = {id};
    // First of three passes over the same INBOX: a flag change, a purge and a direct UID EXPUNGE.
    // A bare EXPUNGE or a CLOSE in any of them would take theirs away too.
    ASSERT_TRUE(
        IMAPSetSeenFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids, true)
            .ok());
    const int64_t seeds[] = {seed};
    ASSERT_TRUE(
        IMAPPurgeMessages(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), seeds)
            .ok());
    {
        auto s = open();
        ASSERT_TRUE(s->select("INBOX").ok());
        ASSERT_TRUE(s->uidStore({mine}, mail::imap::Session::FlagMode::Add, {"\\Deleted"}).ok());
        // Two messages carry \Deleted at this point, mine and theirs; naming the UID limits the
        // expunge to mine.
        ASSERT_TRUE(s->uidExpunge({mine}).ok());
        (void)s->logout();
    }

    auto left = uidsIn("INBOX");
    EXPECT_TRUE(has(left, theirs)) << "another client's \\Deleted message was expunged";
    EXPECT_FALSE(has(left, mine));
    EXPECT_FALSE(has(left, purged));
    // The message must keep its flag as well as survive, so that the other client can still finish
    // its own delete.
    EXPECT_TRUE(has(flagsOf("INBOX", theirs), "\\Deleted"));
}

TEST_F(WritebackDovecot, FlagChangeReachesEveryCurrentMailboxButNotDemotedOnes) {
    const uint32_t inInbox = deliver("in inbox");
    const uint32_t inArchive = deliver("in archive", "Archive");
    const uint32_t stale = deliver("other message now", "Junk");
    // One stored message with three mappings. The Junk one points at a UID that now belongs to a
    // different message, as can happen after a move.
    const int64_t id = storeMessage({{"INBOX", inInbox}, {"Archive", inArchive}, {"Junk", stale}});
    const int64_t staleUIDs[] = {stale};
    // After this INBOX and Archive are current and Junk is not, so the flag change has two places
    // to reach and one to leave alone.
    ASSERT_TRUE(store::DemoteMailboxMappings(*db.pool(), user.address, "Junk", staleUIDs).ok());

    const int64_t ids[] = {id};
    ASSERT_TRUE(
        IMAPSetFlaggedFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids, true)
            .ok());
    EXPECT_TRUE(has(flagsOf("INBOX", inInbox), "\\Flagged"));
    EXPECT_TRUE(has(flagsOf("Archive", inArchive), "\\Flagged"));
    EXPECT_FALSE(has(flagsOf("Junk", stale), "\\Flagged")) << "a demoted mapping's UID was acted on";

    // The same call with false has to take the flag off again, not merely skip adding it.
    ASSERT_TRUE(IMAPSetFlaggedFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg),
                                   ids, false)
                    .ok());
    EXPECT_FALSE(has(flagsOf("INBOX", inInbox), "\\Flagged"));
}

// Archive, then star, then mark read, queued in that order as the mail view does: the flags
// reach the copy in Archive, whose UID only the move's answer told.
TEST_F(WritebackDovecot, FlagsQueuedAfterAnArchiveReachTheArchivedCopy) {
    const uint32_t uid = deliver("archive then star");
    const int64_t id = storeMessage({{"INBOX", uid}});
    const int64_t ids[] = {id};
    // The false is just the job's boolean argument; the flag jobs below pass true to set their
    // flag.
    ASSERT_TRUE(store::EnqueueOutbox(*db.pool(), user.address, store::kOpMoveToArchive, ids, false).ok());
    ASSERT_TRUE(store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetFlagged, ids, true).ok());
    ASSERT_TRUE(store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetSeen, ids, true).ok());
    Worker worker(db.handle(), cfg);
    // Each call handles one job, so three calls drain the queue. The move has to run first,
    // because the flag jobs depend on the new mapping it records.
    for (int i = 0; i < 3; ++i) worker.processOne();

    auto jobs = db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status = 'done'");
    ASSERT_TRUE(jobs.ok());
    EXPECT_EQ(jobs->int64(0).value_or(-1), 3);
    EXPECT_TRUE(uidsIn("INBOX")->empty());
    // The UID given at delivery was valid in INBOX only. The copy has its own UID in Archive, so
    // it is read back from the server before the flags are checked.
    const auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived && archived->size() == 1u);
    const auto flags = flagsOf("Archive", archived->front());
    EXPECT_TRUE(has(flags, "\\Flagged"));
    EXPECT_TRUE(has(flags, "\\Seen"));
    // The store must agree with the server: the message now has a current mapping in Archive.
    EXPECT_TRUE(current(id, "Archive"));
}

// The worker dials through the connector it is given (the environment's), once per job, and a
// connector that refuses fails the job with its cause.
TEST_F(WritebackDovecot, WorkerDialsThroughTheGivenConnector) {
    const uint32_t uid = deliver("dial through");
    const int64_t id = storeMessage({{"INBOX", uid}});
    const int64_t ids[] = {id};
    std::atomic<int> dials{0};
    bool refuse = false;
    WorkerOptions opts;
    // real is a connector built once and kept inside the lambda, while refuse and dials are held
    // by reference. Setting refuse later therefore changes a connector the worker already owns.
    opts.connect = [&, real = qv::mail::sync::configuredConnector(cfg)](
                       std::string_view email, std::string_view pw) -> Result<std::unique_ptr<mail::imap::Session>> {
        // Counted before the refusal, so a failed attempt is a dial too: one for the first job and
        // one for the second make 2.
        ++dials;
        if (refuse) return Error("no route to the mail server");
        return real(email, pw);
    };
    Worker worker(db.handle(), cfg, std::move(opts));

    ASSERT_TRUE(store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetFlagged, ids, true).ok());
    worker.processOne();
    EXPECT_EQ(dials.load(), 1);
    EXPECT_TRUE(has(flagsOf("INBOX", uid), "\\Flagged"));

    refuse = true;
    // The job is built by hand and passed to execute, which returns the Status; going through the
    // queue with processOne would not hand the error back to the test.
    store::OutboxJob job;
    job.Email = user.address;
    job.Op = std::string(store::kOpSetSeen);
    job.MessageIDs = {id};
    job.BoolVal = true;
    Status st = worker.execute(job);
    ASSERT_FALSE(st);
    // The connector's own message is kept whole behind the "imap connect: " context.
    EXPECT_EQ(st.error().message, "imap connect: no route to the mail server");
    EXPECT_EQ(dials.load(), 2);
}

// A message that left its only known mailbox, its new place not learnt yet: the flag change
// fails (and is retried) instead of being reported done having changed nothing.
TEST_F(WritebackDovecot, FlagChangeOfAMessageWithoutAKnownPlaceFailsInsteadOfDoingNothing) {
    // UID 41 is made up and nothing is delivered. Once this mapping is demoted, the store knows
    // the message was on the server but has no current place for it.
    const int64_t id = storeMessage({{"INBOX", 41}});
    const int64_t stale[] = {41};
    ASSERT_TRUE(store::DemoteMailboxMappings(*db.pool(), user.address, "INBOX", stale).ok());
    const int64_t ids[] = {id};
    Status st = IMAPSetFlaggedFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg),
                                   ids, true);
    ASSERT_FALSE(st.ok());
    // Only part of the text is matched, so the context around it may change without breaking the
    // test.
    EXPECT_NE(st.error().message.find("not found on the server"), std::string::npos) << st.error().message;

    // A message the server never had (no mapping at all) has nothing to change: done.
    const int64_t local[] = {storeMessage({}, "local only")};
    EXPECT_TRUE(IMAPSetFlaggedFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg),
                                   local, true)
                    .ok());
}

// One mailbox of the job gone: logged, the rest moved, the job done. Every mailbox gone: the
// job fails and is retried instead of being reported done.
TEST_F(WritebackDovecot, TrashMoveFailsOnlyWhenEveryMailboxFailed) {
    const uint32_t uid = deliver("partly there");
    // Gone is not created on the server, so selecting it fails before any UID is used; 5 and 6 are
    // arbitrary. partly has one mailbox that works, nowhere has none.
    const int64_t partly = storeMessage({{"INBOX", uid}, {"Gone", 5}});
    const int64_t nowhere = storeMessage({{"Gone", 6}}, "nowhere");
    testing::LogCapture logs;

    const int64_t some[] = {partly};
    Status st =
        IMAPMoveToTrash(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), some);
    EXPECT_TRUE(st.ok()) << st.error().message;
    // The match stops after "select Gone: " because the rest comes from the failed select. A count
    // of 1 also means the failure is logged once.
    EXPECT_EQ(logs.count("[sync] " + user.address + ": IMAP move from Gone to Trash failed: select Gone: "), 1u)
        << logs.text();
    EXPECT_FALSE(has(uidsIn("INBOX"), uid));
    EXPECT_EQ(uidsIn("Trash")->size(), 1u);

    const int64_t none[] = {nowhere};
    st = IMAPMoveToTrash(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), none);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 finds a match at the very start only, so this checks the prefix and
    // leaves the remaining text open.
    EXPECT_EQ(st.error().message.rfind("move Gone -> Trash: select Gone: ", 0), 0u) << st.error().message;
}

// Nothing is skipped for the trash: a message already there is moved within it, and stays.
TEST_F(WritebackDovecot, TrashMoveOfAMessageAlreadyInTrashKeepsIt) {
    const uint32_t uid = deliver("binned twice", "Trash");
    const int64_t ids[] = {storeMessage({{"Trash", uid}})};
    Status st = IMAPMoveToTrash(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto trash = uidsIn("Trash");
    ASSERT_TRUE(trash.has_value());
    // The count is checked and not the old UID, since a move within a mailbox may give the message
    // a new one.
    EXPECT_EQ(trash->size(), 1u);
}

// Flag changes follow the same rule as moves: one reachable mailbox is enough for success, and the
// job fails when none is left.
TEST_F(WritebackDovecot, FlagChangeFailsOnlyWhenEveryMailboxFailed) {
    const uint32_t uid = deliver("flag me");
    const int64_t partly = storeMessage({{"INBOX", uid}, {"Gone", 5}});
    const int64_t nowhere = storeMessage({{"Gone", 6}}, "nowhere");
    const int64_t some[] = {partly};
    Status st =
        IMAPSetSeenFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), some, true);
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(has(flagsOf("INBOX", uid), "\\Seen"));

    const int64_t none[] = {nowhere};
    st = IMAPSetSeenFlag(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), none, true);
    ASSERT_FALSE(st.ok());
    // A flag change has no target mailbox, so the error starts at the select step without the
    // "move Gone -> Trash: " that the trash move puts in front.
    EXPECT_EQ(st.error().message.rfind("select Gone: ", 0), 0u) << st.error().message;
}

TEST_F(WritebackDovecot, InboxMoveBringsAMessageBackFromJunk) {
    const uint32_t uid = deliver("not spam", "Junk");
    // The second mapping names the destination itself, in lower case and with UID 0, which cannot
    // stand in a UID set. It must not keep the message from being moved out of Junk.
    const int64_t id = storeMessage({{"Junk", uid}, {"inbox", 0}});
    const int64_t ids[] = {id};
    Status st = IMAPMoveToInbox(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(uidsIn("INBOX")->size(), 1u);
    EXPECT_TRUE(uidsIn("Junk")->empty());
}

// A move from a mailbox whose UID is not known yet fails that mailbox with the set error.
TEST_F(WritebackDovecot, ArchiveOfAnUnknownUIDFailsTheJob) {
    // 0 is stored where the UID is not known. IMAP UIDs start at 1, so the set is refused with an
    // error instead of being sent, and with INBOX as the sole source the whole job fails.
    const int64_t id = storeMessage({{"INBOX", 0}});
    const int64_t ids[] = {id};
    Status st =
        IMAPMoveToArchive(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "move INBOX -> Archive: parse uid set: uid 0 cannot stand in a set");
}

TEST_F(WritebackDovecot, WrongPasswordFailsWithTheConnectContextAndNoPassword) {
    // The message and its mapping are real, which leaves the password as the one thing wrong.
    const uint32_t uid = deliver("x");
    const int64_t ids[] = {storeMessage({{"INBOX", uid}})};
    Status st =
        IMAPMoveToTrash(*db.pool(), user.address, "Wrong-Pa55word", qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("imap connect: ", 0), 0u) << st.error().message;
    // The error text can end up in a log, so the password that was tried must not appear in it.
    EXPECT_EQ(st.error().message.find("Wrong-Pa55word"), std::string::npos);
}

// The purge removes exactly the queued seed messages: not a look-alike the store never listed,
// not a listed message that is no seed.
TEST_F(WritebackDovecot, PurgeRemovesExactlyTheListedSeedMessages) {
    // The three subjects share the [E2E-AUTO] prefix. seedUID is listed and comes from the user's
    // own address, lookAlike matches it but is not listed, and realUID is listed but comes from
    // another sender.
    const uint32_t seedUID = deliver("[E2E-AUTO] one", "INBOX", user.address);
    const uint32_t lookAlike = deliver("[E2E-AUTO] unlisted", "INBOX", user.address);
    const uint32_t realUID = deliver("[E2E-AUTO] from someone else");
    const int64_t seed = storeMessage({{"INBOX", seedUID}}, "[E2E-AUTO] one", user.address);
    const int64_t real = storeMessage({{"INBOX", realUID}}, "[E2E-AUTO] from someone else");
    testing::LogCapture logs;

    const int64_t ids[] = {seed, real};
    Status st =
        IMAPPurgeMessages(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto left = uidsIn("INBOX");
    EXPECT_FALSE(has(left, seedUID));
    EXPECT_TRUE(has(left, lookAlike));
    EXPECT_TRUE(has(left, realUID));
    // Two ids were passed and one message purged: the log counts what was removed, not what was
    // asked for.
    EXPECT_TRUE(logs.has("[sync] " + user.address + ": purged 1 test messages from IMAP")) << logs.text();
    auto row = db.pool()->queryRow("SELECT COUNT(*) FROM messages WHERE id IN (?, ?)", seed, real);
    ASSERT_TRUE(row.ok());
    // One of the two rows must be left, so the purge deletes the seed from the store as well as
    // from the server.
    EXPECT_EQ(row->int64(0).value_or(-1), 1);
}

TEST_F(WritebackDovecot, SentCopyIsAppendedSeenAndSynchronised) {
    testing::LogCapture logs;
    const std::string raw = message("sent-copy", user.address);
    // This action takes the configuration itself and not a connector.
    Status st = AppendToSent(*db.pool(), user.address, user.password, *cfg, raw);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto sent = uidsIn("Sent");
    ASSERT_TRUE(sent && sent->size() == 1u);
    // The sender's own copy must not show up as unread mail.
    EXPECT_TRUE(has(flagsOf("Sent", sent->front()), "\\Seen"));
    EXPECT_TRUE(logs.has("[sync] " + user.address + ": appended sent message to Sent")) << logs.text();
    auto row =
        db.pool()->queryRow("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = ?", user.address, "sent-copy");
    ASSERT_TRUE(row.ok());
    // The test stores nothing itself, so this row can only come from the sync that follows the
    // append. Exactly 1 also rules out a duplicate.
    EXPECT_EQ(row->int64(0).value_or(0), 1) << logs.text();
}

}  // namespace
}  // namespace qv::writebacktest::actions_dovecot_test
