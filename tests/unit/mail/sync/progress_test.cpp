/*
 * Takes a ProgressTracker through a sync run, from Start over mailbox totals and phases to Finish,
 * and checks the snapshots and their exact JSON. Start creates or replaces an account's record;
 * the other writers need one to exist and otherwise do nothing. Time comes from a fake clock, so
 * durations are exact and grow only when a test advances it. The last case runs writers and
 * readers of several accounts in parallel on one tracker.
 */
#include "mail/sync/progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace qv::mail::sync::progress_test {
namespace {

using namespace std::chrono_literals;

// This instant is 2027-01-15T08:00:00Z, the startedAt value in the expected JSON.
const Time kT0 = unixSeconds(1'800'000'000);
constexpr std::string_view kUser = "ann@example.org";

struct ProgressFixture : ::testing::Test {
    // The clock is declared before the tracker because members are initialised in declaration
    // order and the tracker is built from it.
    FakeClock clock{kT0};
    ProgressTracker tracker{clock};
    std::string json(const UserProgressSnapshot& s) { return qv::json::encode(toJSON(s), {.trailingNewline = false}); }
};

TEST_F(ProgressFixture, UnknownAccountHasNoSnapshotAndIsInactive) {
    EXPECT_FALSE(tracker.Snapshot(kUser).has_value());
    EXPECT_FALSE(tracker.IsActive(kUser));
    // Writers on an unknown account do nothing.
    tracker.AddMailbox(kUser, "INBOX", 3);
    tracker.Inc(kUser, "INBOX");
    tracker.SetUserPhase(kUser, "syncing");
    tracker.Finish(kUser, std::nullopt);
    EXPECT_FALSE(tracker.Snapshot(kUser).has_value());
}

TEST_F(ProgressFixture, FreshStartSnapshotAndExactJSON) {
    tracker.Start(kUser);
    EXPECT_TRUE(tracker.IsActive(kUser));
    clock.advance(1500ms);
    auto s = tracker.Snapshot(kUser);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Phase, "discovery");
    EXPECT_DOUBLE_EQ(s->DurationSec, 1.5);
    // Until the first AddMailbox there is no list at all, which the JSON shows as null and not as
    // an empty array.
    EXPECT_FALSE(s->Mailboxes.has_value());
    // The snapshot s was taken before this step, so the JSON below still says 1.5 seconds.
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(tracker.Snapshot(kUser)->DurationSec, 2.5);  // grows with the clock while active
    // Server zone in the test environment is UTC (TZ unset in the container).
    EXPECT_EQ(json(*s),
              R"({"email":"ann@example.org","active":true,"phase":"discovery","startedAt":"2027-01-15T08:00:00Z",)"
              R"("finishedAt":"0001-01-01T00:00:00Z","durationSec":1.5,"mailboxes":null,"totalMessages":0,)"
              R"("syncedMessages":0,"pct":0})");
}

TEST_F(ProgressFixture, MailboxAddedTwiceKeepsFirstPlaceAndResets) {
    tracker.Start(kUser);
    tracker.AddMailbox(kUser, "INBOX", 0);
    tracker.AddMailbox(kUser, "Sent", 0);
    tracker.SetUserPhase(kUser, "syncing");
    tracker.Inc(kUser, "INBOX");
    // Adding INBOX again replaces its total and drops the one message counted so far, yet it stays
    // ahead of Sent and the account's own phase is untouched.
    tracker.AddMailbox(kUser, "INBOX", 120);
    auto s = tracker.Snapshot(kUser);
    ASSERT_TRUE(s && s->Mailboxes);
    ASSERT_EQ(s->Mailboxes->size(), 2u);
    EXPECT_EQ((*s->Mailboxes)[0].Mailbox, "INBOX");
    EXPECT_EQ((*s->Mailboxes)[0].Total, 120);
    EXPECT_EQ((*s->Mailboxes)[0].Synced, 0);
    EXPECT_EQ((*s->Mailboxes)[0].Phase, "pending");
    EXPECT_EQ((*s->Mailboxes)[1].Mailbox, "Sent");
    EXPECT_EQ(s->Phase, "syncing");
    EXPECT_EQ(s->TotalMessages, 120);
}

// Inc does not stop at the total. With 3 synced of 2 an active run shows 150 percent; once
// finished the percentage is capped at 100, while the count stays 3.
TEST_F(ProgressFixture, PctMayExceedHundredOnlyWhileActive) {
    tracker.Start(kUser);
    tracker.AddMailbox(kUser, "INBOX", 2);
    for (int i = 0; i < 3; ++i) tracker.Inc(kUser, "INBOX");
    EXPECT_DOUBLE_EQ(tracker.Snapshot(kUser)->Pct, 150);
    tracker.Finish(kUser, std::nullopt);
    auto s = tracker.Snapshot(kUser);
    EXPECT_DOUBLE_EQ(s->Pct, 100);
    EXPECT_EQ(s->SyncedMessages, 3);
    tracker.AddMailbox(kUser, "Big", 4);  // 3 of 6 synced
    EXPECT_DOUBLE_EQ(tracker.Snapshot(kUser)->Pct, 50);
    // Big goes from 0 to its total of 4, which with INBOX's 3 makes 7.
    tracker.SetSyncedToTotal(kUser, "Big");
    EXPECT_EQ(tracker.Snapshot(kUser)->SyncedMessages, 7);
}

// Both cases do the same work and differ only in the error given to Finish. A failed mailbox alone
// does not fail the run: the first case ends as "done" although Junk ended in error.
TEST_F(ProgressFixture, FinishOutcomesAndMailboxErrors) {
    struct Case {
        std::optional<Error> err;
        std::string phase;
        std::string json;
    };
    const Case cases[] = {
        {std::nullopt, "done",
         R"({"email":"ann@example.org","active":false,"phase":"done","startedAt":"2027-01-15T08:00:00Z",)"
         R"("finishedAt":"2027-01-15T08:00:02.25Z","durationSec":2.25,"mailboxes":[)"
         R"({"mailbox":"INBOX","total":1,"synced":1,"phase":"done"},)"
         R"({"mailbox":"Junk \u003cold\u003e","total":5,"synced":0,"phase":"error","lastError":"select Junk: gone"}],)"
         R"("totalMessages":6,"syncedMessages":1,"pct":16.666666666666664})"},
        {Error("imap connect: refused"), "error",
         R"({"email":"ann@example.org","active":false,"phase":"error","startedAt":"2027-01-15T08:00:00Z",)"
         R"("finishedAt":"2027-01-15T08:00:02.25Z","durationSec":2.25,"lastError":"imap connect: refused","mailboxes":[)"
         R"({"mailbox":"INBOX","total":1,"synced":1,"phase":"done"},)"
         R"({"mailbox":"Junk \u003cold\u003e","total":5,"synced":0,"phase":"error","lastError":"select Junk: gone"}],)"
         R"("totalMessages":6,"syncedMessages":1,"pct":16.666666666666664})"},
    };
    for (const auto& c : cases) {
        // The first case leaves the clock 12.25 seconds on, so it is set back for startedAt to
        // match again.
        clock.set(kT0);
        tracker.Start(kUser);
        tracker.AddMailbox(kUser, "INBOX", 1);
        tracker.AddMailbox(kUser, "Junk <old>", 5);
        tracker.SetPhase(kUser, "INBOX", "syncing");
        tracker.Inc(kUser, "INBOX");
        tracker.SetPhase(kUser, "INBOX", "done");
        tracker.MailboxError(kUser, "Junk <old>", Error("select Junk: gone"));
        // Finish has to replace this phase with "done" or "error".
        tracker.SetUserPhase(kUser, "cleanup");
        clock.advance(2250ms);
        tracker.Finish(kUser, c.err);
        clock.advance(10s);  // duration stops at Finish
        auto s = tracker.Snapshot(kUser);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Phase, c.phase);
        EXPECT_FALSE(tracker.IsActive(kUser));
        EXPECT_EQ(json(*s), c.json);
    }
}

TEST_F(ProgressFixture, StartReplacesRecordAndSnapshotIsACopy) {
    tracker.Start(kUser);
    tracker.AddMailbox(kUser, "INBOX", 4);
    auto before = tracker.Snapshot(kUser);
    tracker.Inc(kUser, "INBOX");
    // The snapshot taken before Inc still shows 0, so it shares no state with the tracker.
    EXPECT_EQ((*before->Mailboxes)[0].Synced, 0);
    tracker.Finish(kUser, Error("boom"));
    // A new Start must clear the error, the mailbox list and the finish time of the failed run.
    tracker.Start(kUser);
    auto s = tracker.Snapshot(kUser);
    EXPECT_TRUE(s->Active);
    EXPECT_EQ(s->Phase, "discovery");
    EXPECT_TRUE(s->LastError.empty());
    EXPECT_FALSE(s->Mailboxes.has_value());
    EXPECT_TRUE(isZero(s->FinishedAt));
}

TEST_F(ProgressFixture, ConcurrentWritersAndReadersOfManyAccounts) {
    constexpr int kAccounts = 4, kMessages = 2000;
    std::vector<std::jthread> threads;
    for (int a = 0; a < kAccounts; ++a) {
        // The index is captured by value because the loop variable changes while the thread runs.
        threads.emplace_back([this, a] {
            const std::string user = "u" + std::to_string(a) + "@example.org";
            tracker.Start(user);
            tracker.AddMailbox(user, "INBOX", kMessages);
            for (int i = 0; i < kMessages; ++i) tracker.Inc(user, "INBOX");
            tracker.Finish(user, std::nullopt);
        });
        threads.emplace_back([this, a] {
            const std::string user = "u" + std::to_string(a) + "@example.org";
            for (int i = 0; i < 500; ++i)
                if (auto s = tracker.Snapshot(user); s && s->Mailboxes) {
                    // The writer counts up to exactly the total, so a consistent snapshot can
                    // never show more synced than total.
                    EXPECT_LE(s->SyncedMessages, s->TotalMessages);
                }
        });
    }
    // Destroying the jthreads joins them, so the final counts are read after every writer has
    // finished.
    threads.clear();
    for (int a = 0; a < kAccounts; ++a) {
        auto s = tracker.Snapshot("u" + std::to_string(a) + "@example.org");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->SyncedMessages, kMessages);
        EXPECT_EQ(s->Phase, "done");
    }
}

}  // namespace
}  // namespace qv::mail::sync::progress_test
