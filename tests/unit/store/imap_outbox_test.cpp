/*
 * Checks the queue of mail changes that wait to be carried out on the IMAP server, one row of
 * imap_outbox per job. A job is enqueued as pending, becomes processing when claimed, and ends as
 * done or failed; a failed job is claimed again after a growing pause until its attempts run out.
 * An account's jobs run one at a time, so a test must end a claimed job before it can claim that
 * account's next one. Claims also carry a node name and a lease, which requeueing, renewal and
 * takeover rely on. Tests set columns directly in SQL where the store's calls would not produce
 * the state they need.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/mail/imap_outbox.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace imap_outbox_test {

using namespace qv::store;
using namespace qv::storetest;
using namespace std::chrono_literals;
using qv::Time;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

// Claims and leases take their time as an argument, so the tests move the clock by adding to this
// instant and never have to wait.
Time t0() { return qv::unixSeconds(1768039200); }  // 2026-01-10T10:00:00Z

class OutboxQueue : public EngineStoreTest {
protected:
    // Returns the id of the new row, read back as the highest id in the table. That holds because
    // nothing else inserts into the queue between the two statements. The failure check is an
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    int64_t enqueue(std::string_view op, std::vector<int64_t> ids, bool val = false, const std::string& email = kAnn) {
        EXPECT_TRUE(EnqueueOutbox(db(), email, op, std::span<const int64_t>(ids), val).ok());
        return lastID();
    }
    int64_t lastID() { return count(db(), "SELECT MAX(id) FROM imap_outbox"); }
    // A failed query is reported as a test failure. When no text can be read the result is "",
    // which keeps the caller running and still fails a comparison with a real value.
    std::string text(const std::string& query, int64_t id) {
        auto row = db().queryRow(query, id);
        EXPECT_TRUE(row.ok()) << row.error().message;
        auto t = row ? row->text(0) : qv::Result<std::string>(qv::Error("no row"));
        return t ? *t : "";
    }
    std::string status(int64_t id) { return text("SELECT status FROM imap_outbox WHERE id = ?", id); }
    int64_t retries(int64_t id) { return count(db(), "SELECT retries FROM imap_outbox WHERE id = ?", {id}); }
    // The id of the job claimed at `now`, 0 when none.
    int64_t claimAt(Time now) {
        // This is a real claim, not a peek: the job it returns is left in processing and blocks
        // its account until it is marked done or failed.
        auto job = ClaimNextOutboxJob(db(), now);
        EXPECT_TRUE(job.ok()) << job.error().message;
        return job && *job ? (*job)->ID : 0;
    }
    // Sets the age by hand, because jobs enqueued one right after the other may otherwise carry
    // the same creation time.
    void setCreated(int64_t id, Time when) {
        ASSERT_TRUE(db().exec("UPDATE imap_outbox SET created_at = ? WHERE id = ?", when, id).ok());
    }
};

// What a job needs to find its message on the server again, read for the account only.
TEST_F(OutboxQueue, MessageIdentityIsTheAccountsOwn) {
    addUser(db(), kAnn);
    addUser(db(), kBob);
    SeedMessage m;
    m.subject = "Quarterly";
    m.from = "carol@example.org";
    m.date = t0();
    const int64_t id = addMessage(db(), kAnn, m);
    auto who = GetOutboxMessageIdentity(db(), kAnn, id);
    ASSERT_TRUE(who.ok()) << who.error().message;
    ASSERT_TRUE(who->has_value());
    EXPECT_EQ((*who)->MessageID, "<m@x>");
    EXPECT_EQ((*who)->FromAddress, "carol@example.org");
    EXPECT_EQ((*who)->Subject, "Quarterly");
    EXPECT_EQ((*who)->Date, std::optional<Time>(t0()));
    // For another account the message does not exist: the result is an empty optional rather than
    // an error.
    EXPECT_FALSE(GetOutboxMessageIdentity(db(), kBob, id)->has_value());
}

// Only jobs that ran out of attempts are listed, newest first, the account's own.
TEST_F(OutboxQueue, FailedForGoodListsOnlyJobsOutOfAttempts) {
    const int64_t old = enqueue(kOpSetFlagged, {1});
    const int64_t trying = enqueue(kOpSetSeen, {2});
    const int64_t recent = enqueue(kOpMoveToArchive, {3});
    const int64_t bobs = enqueue(kOpSetSeen, {4}, false, kBob);
    // Failures can be recorded without claiming first, so the loop simply uses up every attempt of
    // three jobs. Bob's job runs out as well, which leaves the account as the one reason it is
    // missing from Ann's list.
    for (int i = 0; i < kOutboxMaxAttempts; ++i) {
        ASSERT_TRUE(MarkOutboxFailed(db(), old, "first reason").ok());
        ASSERT_TRUE(MarkOutboxFailed(db(), recent, "second reason").ok());
        ASSERT_TRUE(MarkOutboxFailed(db(), bobs, "bob").ok());
    }
    // One failure out of the allowed number: the status is failed here too, yet the job still has
    // attempts left and must not be listed.
    ASSERT_TRUE(MarkOutboxFailed(db(), trying, "still trying").ok());
    auto failed = GetFailedOutboxJobs(db(), kAnn, 10);
    ASSERT_TRUE(failed.ok()) << failed.error().message;
    ASSERT_EQ(failed->size(), 2u);
    EXPECT_EQ((*failed)[0].ID, recent);
    EXPECT_EQ((*failed)[0].Op, "move_to_archive");
    EXPECT_EQ((*failed)[0].Error, "second reason");
    EXPECT_EQ((*failed)[1].ID, old);
    // Two jobs qualify, so the limit of 1 is what cuts the list.
    EXPECT_EQ(GetFailedOutboxJobs(db(), kAnn, 1)->size(), 1u);
}

TEST_F(OutboxQueue, EnqueueStoresTheListAsJSONAndNullForNoList) {
    const int64_t seen = enqueue(kOpSetSeen, {3, 1}, true);
    // An operation on a whole folder has no message list. It is stored as the JSON text null, not
    // as an SQL NULL, and reads back as an empty vector below.
    ASSERT_TRUE(EnqueueOutbox(db(), kAnn, kOpEmptyTrash, std::nullopt, false).ok());
    const int64_t empty = lastID();

    // The ids keep the order they were given in, 3 before 1; they are not sorted.
    EXPECT_EQ(text("SELECT message_ids FROM imap_outbox WHERE id = ?", seen), "[3,1]");
    EXPECT_EQ(text("SELECT message_ids FROM imap_outbox WHERE id = ?", empty), "null");
    EXPECT_EQ(status(seen), "pending");

    auto first = ClaimNextOutboxJob(db(), t0());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Op, "set_seen");
    EXPECT_EQ((*first)->MessageIDs, (std::vector<int64_t>{3, 1}));
    EXPECT_TRUE((*first)->BoolVal);
    EXPECT_EQ(status(seen), "processing");
    // Both jobs belong to Ann, so the second cannot be claimed until the first has ended.
    ASSERT_TRUE(MarkOutboxDone(db(), seen, t0()).ok());

    auto second = ClaimNextOutboxJob(db(), t0());
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Op, "empty_trash");
    EXPECT_TRUE((*second)->MessageIDs.empty());
    EXPECT_FALSE((*second)->BoolVal);

    // One job is done and the other is still processing, so nothing is left to claim.
    EXPECT_EQ(claimAt(t0()), 0);
}

// A job that fails every time gets five attempts, 10, 20, 40 and 80 seconds apart, measured
// from the start of each failed attempt, then stays failed for good.
TEST_F(OutboxQueue, FailingJobBacksOffThenStaysFailed) {
    const int64_t id = enqueue(kOpMoveToArchive, {1});
    Time now = t0();
    // Each pause is twice the one before. With the first claim at t0, the next ones fall due 10,
    // 30, 70 and 150 seconds after t0.
    const std::chrono::seconds gaps[] = {10s, 20s, 40s, 80s};
    ASSERT_EQ(claimAt(now), id);
    ASSERT_TRUE(MarkOutboxFailed(db(), id, "boom").ok());
    for (auto gap : gaps) {
        // One second before the pause is over the claim must come back empty. An empty claim
        // leaves the job as it was, so the same job can be claimed a second later.
        EXPECT_EQ(claimAt(now + gap - 1s), 0) << "due too early after " << gap.count() << "s";
        // The next pause counts from this claim, so now moves to the start of the new attempt.
        now += gap;
        ASSERT_EQ(claimAt(now), id) << "not due after " << gap.count() << "s";
        ASSERT_TRUE(MarkOutboxFailed(db(), id, "boom").ok());
    }
    // One failure before the loop and four inside it make five.
    EXPECT_EQ(retries(id), 5);
    // A full day is far beyond the longest pause, so it is the used-up attempts, not the time,
    // that keep the job out.
    EXPECT_EQ(claimAt(now + 24h), 0);
    EXPECT_EQ(status(id), "failed");
    EXPECT_EQ(text("SELECT error FROM imap_outbox WHERE id = ?", id), "boom");
}

TEST_F(OutboxQueue, DueFailedJobGoesAheadOfNewerPendingOne) {
    const int64_t older = enqueue(kOpMoveToTrash, {1});
    const int64_t newer = enqueue(kOpSetSeen, {2});
    // Creation times are set an hour and a minute before t0, so the order between the two jobs
    // does not depend on how fast the test enqueues them.
    setCreated(older, t0() - 1h);
    setCreated(newer, t0() - 1min);
    ASSERT_EQ(claimAt(t0()), older);
    ASSERT_TRUE(MarkOutboxFailed(db(), older, "x").ok());
    // Not due yet: the newer job is next.
    EXPECT_EQ(claimAt(t0() + 5s), newer);
    // The older job started at t0 and is due at t0 + 10 s; this one started at t0 + 5 s and is due
    // at t0 + 15 s. At t0 + 30 s both qualify, and age decides.
    ASSERT_TRUE(MarkOutboxFailed(db(), newer, "y").ok());
    // Both due again; the older one first.
    EXPECT_EQ(claimAt(t0() + 30s), older);
}

// The worker's claims: the next job of one account, or the oldest of the accounts no run holds.
TEST_F(OutboxQueue, ClaimFilterTakesOnlyTheAccountsItLetsThrough) {
    const std::string kCy = "cy@example.org";
    const int64_t ann1 = enqueue(kOpSetSeen, {1}, false, kAnn);
    const int64_t bob1 = enqueue(kOpSetSeen, {2}, false, kBob);
    const int64_t ann2 = enqueue(kOpSetSeen, {3}, false, kAnn);
    const int64_t cy1 = enqueue(kOpSetSeen, {4}, false, kCy);
    struct Case {
        const char* name;
        OutboxClaimFilter filter;
        // The id expected from the claim, or 0 when the filter leaves nothing to take.
        int64_t want;
    };
    const Case cases[] = {
        {"no filter: the oldest", {}, ann1},
        {"one account: its oldest", {.Only = kBob, .Skip = {}}, bob1},
        {"skip one: the oldest of the rest", {.Only = std::nullopt, .Skip = {kAnn}}, bob1},
        {"skip two", {.Only = std::nullopt, .Skip = {kAnn, kBob}}, cy1},
        {"skip all", {.Only = std::nullopt, .Skip = {kAnn, kBob, kCy}}, 0},
        {"an account with nothing queued", {.Only = "dee@example.org", .Skip = {}}, 0},
    };
    for (const Case& c : cases) {
        // All cases run at the same instant on the same four jobs, so only the filter can change
        // the result.
        auto job = ClaimNextOutboxJob(db(), t0(), c.filter);
        ASSERT_TRUE(job.ok()) << c.name << ": " << job.error().message;
        EXPECT_EQ(*job ? (*job)->ID : 0, c.want) << c.name;
        // Put it back for the next case.
        ASSERT_TRUE(db().exec("UPDATE imap_outbox SET status = 'pending'").ok());
    }
    // An account's jobs come one after the other, oldest first, each once the one before ended.
    const OutboxClaimFilter ann{.Only = kAnn, .Skip = {}};
    // Ann has two jobs queued. The filter names her account, yet the second job comes out only
    // after the first is marked done.
    EXPECT_EQ((*ClaimNextOutboxJob(db(), t0(), ann))->ID, ann1);
    EXPECT_FALSE(*ClaimNextOutboxJob(db(), t0(), ann)) << "the account's first job still runs";
    ASSERT_TRUE(MarkOutboxDone(db(), ann1, t0()).ok());
    EXPECT_EQ((*ClaimNextOutboxJob(db(), t0(), ann))->ID, ann2);
    ASSERT_TRUE(MarkOutboxDone(db(), ann2, t0()).ok());
    EXPECT_FALSE(*ClaimNextOutboxJob(db(), t0(), ann));
}

TEST_F(OutboxQueue, FailedJobWithoutStartTimeIsNeverClaimed) {
    const int64_t id = enqueue(kOpSetSeen, {1});
    // The pause after a failure is measured from started_at. One retry leaves attempts to spare,
    // so the missing start time is the only thing that keeps this job from being due.
    ASSERT_TRUE(
        db().exec("UPDATE imap_outbox SET status = 'failed', retries = 1, started_at = NULL WHERE id = ?", id).ok());
    EXPECT_EQ(claimAt(t0() + 24h), 0);
}

TEST_F(OutboxQueue, UndecodableListFailsTheClaimAndStaysProcessingUntilRequeued) {
    const int64_t id = enqueue(kOpSetSeen, {1});
    // The text is valid JSON but an object instead of a list, so the claim finds the row and fails
    // only when it decodes the ids.
    ASSERT_TRUE(db().exec("UPDATE imap_outbox SET message_ids = '{\"a\":1}' WHERE id = ?", id).ok());
    auto job = ClaimNextOutboxJob(db(), t0(), {}, {.Node = "n1"});
    ASSERT_FALSE(job.ok());
    // Searching from position 0 makes this a test of the prefix; the rest of the message is the
    // decoder's own wording and is left open.
    EXPECT_EQ(job.error().message.rfind("unmarshal message_ids: ", 0), 0u) << job.error().message;
    // The row was already marked processing when decoding failed, and the error does not undo
    // that.
    EXPECT_EQ(status(id), "processing");

    auto n = RequeueOrphanedJobs(db(), "n1");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(status(id), "pending");
    // Putting the job back does not count as an attempt.
    EXPECT_EQ(retries(id), 0);
}

// A claim carries its node and a lease; one account's jobs run one at a time on every node.
TEST_F(OutboxQueue, ClaimCarriesItsNodeAndAnAccountRunsOneJobAtATimeAcrossNodes) {
    const int64_t ann1 = enqueue(kOpSetFlagged, {1}, true, kAnn);
    const int64_t ann2 = enqueue(kOpSetFlagged, {1}, false, kAnn);
    const int64_t bob1 = enqueue(kOpSetSeen, {2}, true, kBob);
    // Two claimants with equal leases stand for two running nodes; only the name tells them apart.
    const OutboxClaimant n1{.Node = "host-a:5174", .Lease = 60s}, n2{.Node = "host-b:5174", .Lease = 60s};

    auto first = ClaimNextOutboxJob(db(), t0(), {}, n1);
    ASSERT_TRUE(first.ok() && *first) << (first ? "none" : first.error().message);
    EXPECT_EQ((*first)->ID, ann1);
    EXPECT_EQ(text("SELECT claimed_by FROM imap_outbox WHERE id = ?", ann1), "host-a:5174");
    auto held = GetHeldOutboxJobs(db());
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].Node, "host-a:5174");
    ASSERT_TRUE((*held)[0].LeaseUntil.has_value());
    // Compared in whole seconds, so fractions that a database may store or drop do not matter.
    EXPECT_EQ(qv::toUnixSeconds(*(*held)[0].LeaseUntil), qv::toUnixSeconds(t0() + 60s));

    // The other node gets the other account, never the newer change of the first one.
    auto second = ClaimNextOutboxJob(db(), t0(), {}, n2);
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ((*second)->ID, bob1);
    // Nothing is free: ann2 waits for ann1, which the other node holds, and bob1 is already
    // running on this node.
    EXPECT_FALSE(*ClaimNextOutboxJob(db(), t0(), {}, n2));
    EXPECT_EQ(status(ann2), "pending");
    ASSERT_TRUE(MarkOutboxDone(db(), ann1, t0()).ok());
    // Ending ann1 frees the account for every node, so the job after it may go to a different node
    // than the one that ran the first.
    auto third = ClaimNextOutboxJob(db(), t0(), {}, n2);
    ASSERT_TRUE(third.ok() && *third);
    EXPECT_EQ((*third)->ID, ann2);
}

// At start a node puts back its own jobs only; another node's running job is left alone.
TEST_F(OutboxQueue, RequeueAtStartPutsBackOnlyTheNodesOwnJobs) {
    const int64_t mine = enqueue(kOpSetSeen, {1}, true, kAnn);
    const int64_t theirs = enqueue(kOpSetSeen, {2}, true, kBob);
    // Without a filter the oldest job is handed out first, so node a gets Ann's job and node b
    // gets Bob's. The checks below depend on that split.
    ASSERT_EQ((*ClaimNextOutboxJob(db(), t0(), {}, {.Node = "a"}))->ID, mine);
    ASSERT_EQ((*ClaimNextOutboxJob(db(), t0(), {}, {.Node = "b"}))->ID, theirs);
    auto n = RequeueOrphanedJobs(db(), "a");
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(status(mine), "pending");
    EXPECT_EQ(status(theirs), "processing");
    // Requeueing also clears the node name, so the pending job belongs to nobody until it is
    // claimed again.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM imap_outbox WHERE claimed_by IS NULL AND id = ?", {mine}), 1);
}

// Renewals move only the node's own leases; a takeover needs the job exactly as it was seen.
TEST_F(OutboxQueue, TakeOverNeedsTheJobAsSeenAndKeepsItsAttempts) {
    const int64_t id = enqueue(kOpMoveToTrash, {7}, false, kAnn);
    // Gives the job a history of two attempts, so that the takeover below can show that it carries
    // the count along.
    ASSERT_TRUE(db().exec("UPDATE imap_outbox SET retries = 2 WHERE id = ?", id).ok());
    ASSERT_TRUE(*ClaimNextOutboxJob(db(), t0(), {}, {.Node = "a", .Lease = 30s}));
    const int64_t ids[] = {id};
    // The result is the number of leases moved. The id is right but the node is not, so the lease
    // stays at t0 + 30 s.
    EXPECT_EQ(*RenewOutboxLeases(db(), "b", ids, t0() + 90s), 0) << "not b's job";
    auto seen = GetHeldOutboxJobs(db());
    ASSERT_TRUE(seen.ok() && seen->size() == 1u);
    // A copy of the job as first seen, with its lease ending at t0 + 30 s. The renewal below moves
    // the stored lease to t0 + 60 s, so the two no longer match.
    const HeldOutboxJob before = (*seen)[0];

    // Renewed since it was seen: not taken.
    EXPECT_EQ(*RenewOutboxLeases(db(), "a", ids, t0() + 60s), 1);
    // At t0 + 61 s both the old and the renewed lease have run out. The refusal therefore comes
    // from the mismatch alone, and it is an empty result, not an error.
    auto stale = TakeOverOutboxJob(db(), before, t0() + 61s, {.Node = "b", .Lease = 30s});
    ASSERT_TRUE(stale.ok()) << stale.error().message;
    EXPECT_FALSE(*stale);

    // Reading the job again gives the current lease, and with that sighting the same takeover
    // succeeds.
    seen = GetHeldOutboxJobs(db());
    auto taken = TakeOverOutboxJob(db(), (*seen)[0], t0() + 61s, {.Node = "b", .Lease = 30s});
    ASSERT_TRUE(taken.ok() && *taken);
    EXPECT_EQ((*taken)->ID, id);
    EXPECT_EQ((*taken)->Op, kOpMoveToTrash);
    EXPECT_EQ((*taken)->MessageIDs, std::vector<int64_t>{7});
    // A takeover continues the job with its two attempts on record; it neither resets nor raises
    // the count.
    EXPECT_EQ((*taken)->Retries, 2);
    EXPECT_EQ(status(id), "processing");
    EXPECT_EQ(text("SELECT claimed_by FROM imap_outbox WHERE id = ?", id), "b");
    // The same sight again finds it taken.
    EXPECT_FALSE(*TakeOverOutboxJob(db(), (*seen)[0], t0() + 62s, {.Node = "c", .Lease = 30s}));
    // A count of 0 is how the former holder can tell that the job is no longer its own.
    EXPECT_EQ(*RenewOutboxLeases(db(), "a", ids, t0() + 120s), 0) << "a lost it";

    // A job claimed before jobs carried their node is taken as such.
    const int64_t old = enqueue(kOpSetSeen, {8}, true, kBob);
    // Sets the status by hand, so the row is running but has neither a node nor a lease.
    ASSERT_TRUE(db().exec("UPDATE imap_outbox SET status = 'processing', started_at = ? WHERE id = ?", t0(), old).ok());
    seen = GetHeldOutboxJobs(db());
    ASSERT_EQ(seen->size(), 2u);
    // The order of the held jobs is not assumed, so the row is picked by id. This is a reference
    // into seen, which must not be assigned again while legacy is in use.
    const HeldOutboxJob& legacy = (*seen)[0].ID == old ? (*seen)[0] : (*seen)[1];
    EXPECT_EQ(legacy.Node, "");
    EXPECT_FALSE(legacy.LeaseUntil.has_value());
    auto adopted = TakeOverOutboxJob(db(), legacy, t0() + 1s, {.Node = "b", .Lease = 30s});
    ASSERT_TRUE(adopted.ok() && *adopted);
    EXPECT_EQ((*adopted)->ID, old);
}

TEST_F(OutboxQueue, DoneClearsTheErrorAndCleanupKeepsRecentAndFailedJobs) {
    const int64_t old = enqueue(kOpSetSeen, {1});
    const int64_t recent = enqueue(kOpSetSeen, {2});
    const int64_t failed = enqueue(kOpSetSeen, {3});
    // The failure comes first so that there is an error text for MarkOutboxDone to clear.
    ASSERT_TRUE(MarkOutboxFailed(db(), old, "first try").ok());
    // With a limit of 30 days, 31 days is just past it and 29 days just within it, so the two jobs
    // lie on either side of the cut.
    ASSERT_TRUE(MarkOutboxDone(db(), old, t0() - 31 * 24h).ok());
    ASSERT_TRUE(MarkOutboxDone(db(), recent, t0() - 29 * 24h).ok());
    ASSERT_TRUE(MarkOutboxFailed(db(), failed, "gone").ok());
    // This job's done_at is older than both others, so only its failed status can save it from the
    // cleanup.
    ASSERT_TRUE(db().exec("UPDATE imap_outbox SET done_at = ? WHERE id = ?", t0() - 90 * 24h, failed).ok());
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM imap_outbox WHERE id = ? AND error IS NULL", {old}), 1);

    auto n = CleanupOldOutboxJobs(db(), 30, t0());
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM imap_outbox WHERE id = ?", {old}), 0);
    EXPECT_EQ(status(recent), "done");
    EXPECT_EQ(status(failed), "failed");
}

TEST_F(OutboxQueue, PendingMoveOpsCountOnlyMovesThatMayStillRun) {
    struct Case {
        std::string op, status;
        int retries;
        bool pending;
    };
    // Two failed moves mark the limit: after 4 attempts one is left and the move may still run,
    // after 5 it is over. The last three rows are still open but are not moves between folders, so
    // they do not count.
    const Case cases[] = {
        {"move_to_trash", "pending", 0, true},   {"move_to_archive", "processing", 0, true},
        {"move_to_junk", "failed", 4, true},     {"move_to_inbox", "failed", 5, false},
        {"move_to_trash", "done", 0, false},     {"set_seen", "pending", 0, false},
        {"purge_messages", "pending", 0, false}, {"empty_trash", "processing", 0, false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table, which is why the update below can do without a
        // condition and still reach only the one job.
        ASSERT_TRUE(db().exec("DELETE FROM imap_outbox").ok());
        enqueue(c.op, {1}, false, kAnn);
        ASSERT_TRUE(db().exec("UPDATE imap_outbox SET status = ?, retries = ?", c.status, c.retries).ok());
        EXPECT_EQ(HasPendingMoveOps(db(), kAnn), c.pending) << c.op << " " << c.status << " " << c.retries;
        EXPECT_FALSE(HasPendingMoveOps(db(), kBob)) << "other account";
    }
}

TEST_F(OutboxQueue, PendingMoveOpsIsTrueWhenTheCountCannotBeRead) {
    // Without the table the count itself fails. The answer is then true, so a caller that waits
    // for pending moves treats an unknown state as one where a move may still be running.
    ASSERT_TRUE(db().exec("DROP TABLE imap_outbox").ok());
    EXPECT_TRUE(HasPendingMoveOps(db(), kAnn));
}

TEST_F(OutboxQueue, LongErrorIsCutSoTheFailureIsStillRecorded) {
    const int64_t id = enqueue(kOpMoveToArchive, {1});
    // The text is cut from 100000 to 8000 characters, and the status still changes to failed.
    ASSERT_TRUE(MarkOutboxFailed(db(), id, std::string(100000, 'e')).ok());
    EXPECT_EQ(status(id), "failed");
    EXPECT_EQ(text("SELECT error FROM imap_outbox WHERE id = ?", id).size(), 8000u);
}

TEST_F(OutboxQueue, CurrentMappingsFollowTheListAndSkipDemotedAndForeignRows) {
    addUser(db(), kAnn);
    addUser(db(), kBob);
    const int64_t a = addMessage(db(), kAnn), b = addMessage(db(), kAnn), bob = addMessage(db(), kBob);
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, a, "INBOX", 7).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, a, "Archive", 3).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kAnn, b, "INBOX", 8).ok());
    ASSERT_TRUE(InsertMessageMailbox(db(), kBob, bob, "INBOX", 9).ok());
    // Demotion goes by UID within a mailbox. UID 7 is message a in INBOX, so a keeps Archive as
    // its one current mapping.
    const int64_t demote[] = {7};
    ASSERT_TRUE(DemoteMailboxMappings(db(), kAnn, "INBOX", demote).ok());

    // Holds b twice and a message of Bob's in between. The result has one entry per message in the
    // order of first appearance, b and then a, with Bob's left out.
    const std::vector<int64_t> ids = {b, bob, a, b};
    auto got = GetCurrentOutboxMappings(db(), kAnn, ids);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].MessageID, b);
    EXPECT_EQ((*got)[0].Mailbox, "INBOX");
    EXPECT_EQ((*got)[0].UID, 8);
    EXPECT_EQ((*got)[1].MessageID, a);
    EXPECT_EQ((*got)[1].Mailbox, "Archive");
}

}  // namespace imap_outbox_test
