/*
 * Follows scheduled emails through their states: pending, claimed as sending, then sent or failed,
 * with cancelling, rescheduling, requeueing and cleanup as side paths. Tests create rows through
 * the store, force states with direct SQL where that is simpler, and read the status column back
 * to see what each call really changed. Account ownership is checked for listing, cancelling and
 * rescheduling, while claiming and requeueing work across accounts. A separate test covers the
 * text form of attachments and needs no database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"
#include "util/json.hpp"
#include "web/mail/mail_records_json.hpp"

namespace scheduled_emails_test {

using namespace qv::store;
using namespace std::chrono_literals;
namespace fx = qv::testing::searchfx;

const char kAnn[] = "ann@example.org";
const char kBob[] = "bob@example.org";

// Whole seconds, so that a time read back from the table can be compared for equality even if the
// column keeps no fraction.
qv::Time nowSec() { return qv::truncateToSeconds(qv::SystemClock::instance().now()); }

class ScheduledEmailStore : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        fx::addUser(db(), kAnn);
        fx::addUser(db(), kBob);
    }
    // Adds a pending row and returns its id, or 0 after recording a failure; a fatal assertion is
    // not possible in a function that returns a value. The cc default is a present but empty list,
    // which is different from passing nullopt.
    int64_t add(const char* email, qv::Time at, std::string subject = "s",
                RecipientList cc = std::vector<std::string>{}) {
        auto id = CreateScheduledEmail(db(), email, std::vector<std::string>{"to@example.net"}, cc,
                                       std::vector<std::string>{}, subject, "text", "<p>html</p>", at, "");
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }
    // "gone" stands for a row that could not be read, which is how tests detect deletion, and "?"
    // for a null status. Neither is a status these tests store.
    std::string status(int64_t id) {
        auto row = db().queryRow("SELECT status FROM scheduled_emails WHERE id = ?", id);
        return row.ok() ? row->text(0).value_or("?") : "gone";
    }
    // Writes the column directly, skipping the store's rules on which state may follow which, so a
    // test can start from any state.
    void setStatus(int64_t id, const char* s) {
        ASSERT_TRUE(db().exec("UPDATE scheduled_emails SET status = ? WHERE id = ?", s, id).ok());
    }
};

TEST_F(ScheduledEmailStore, ListShowsPendingAndFailedEarliestFirstWithItsJSONForm) {
    const auto now = nowSec();
    // Created before the sooner one, so listing by creation would give the wrong order. Its cc is
    // nullopt to follow a missing list through storage and into JSON.
    const int64_t later = add(kAnn, now + 2h, "later", std::nullopt);
    const int64_t sooner = add(kAnn, now + 1h, "sooner");
    const int64_t failed = add(kAnn, now + 3h, "failed");
    ASSERT_TRUE(MarkScheduledFailed(db(), failed, "smtp write failed: 554 no").ok());
    // These two are due at one hour, earlier than two of the three expected rows, so a missing
    // status filter would change both the size and the order of the list.
    setStatus(add(kAnn, now + 1h, "sent"), "sent");
    setStatus(add(kAnn, now + 1h, "cancelled"), "cancelled");
    add(kBob, now + 1h, "bob's");

    auto list = GetScheduledEmails(db(), kAnn);
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, sooner);
    EXPECT_EQ((*list)[1].ID, later);
    EXPECT_EQ((*list)[2].ID, failed);
    EXPECT_EQ((*list)[2].Error, "smtp write failed: 554 no");
    EXPECT_EQ((*list)[1].ScheduleAt, now + 2h);

    auto j = nlohmann::json::parse(qv::json::encode(qv::web::toJSON((*list)[1]), {.trailingNewline = false}));
    EXPECT_EQ(j["to"], nlohmann::json::array({"to@example.net"}));
    EXPECT_TRUE(j["cc"].is_null());  // stored as JSON null
    // An empty list stays an array, whereas the absent cc above becomes null; clients see the two
    // differently.
    EXPECT_EQ(j["bcc"], nlohmann::json::array());
    EXPECT_FALSE(j.contains("attachments_json"));
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(j["scheduled_at"], qv::formatRFC3339Nano(now + 2h));
    // An unsent email still carries sent_at, as an object holding the zero time and Valid false,
    // while an empty error is left out altogether.
    EXPECT_EQ(j["sent_at"], nlohmann::json({{"Time", "0001-01-01T00:00:00Z"}, {"Valid", false}}));
    auto failedJSON = qv::web::toJSON((*list)[2]);
    EXPECT_EQ(failedJSON["error"], "smtp write failed: 554 no");
}

TEST_F(ScheduledEmailStore, ClaimTakesEveryDueRowOfAllAccountsOnceInDueOrder) {
    const auto now = nowSec();
    // Created first but due only a minute ago, whereas Bob's row is an hour overdue; due time, not
    // insertion order, must put Bob's first.
    const int64_t annLate = add(kAnn, now - 1min);
    const int64_t bobEarly = add(kBob, now - 1h);
    const int64_t future = add(kAnn, now + 1h);
    // The most overdue row of all, yet its failed state keeps it from being claimed; it would need
    // rescheduling first.
    const int64_t failed = add(kAnn, now - 2h);
    ASSERT_TRUE(MarkScheduledFailed(db(), failed, "x").ok());

    auto claimed = ClaimDueScheduledEmails(db());
    ASSERT_TRUE(claimed.ok()) << claimed.error().message;
    ASSERT_EQ(claimed->size(), 2u);
    EXPECT_EQ((*claimed)[0].ID, bobEarly);
    EXPECT_EQ((*claimed)[0].Email, kBob);
    EXPECT_EQ((*claimed)[1].ID, annLate);
    EXPECT_EQ((*claimed)[1].BodyHTML, "<p>html</p>");
    EXPECT_EQ(*(*claimed)[1].To, std::vector<std::string>{"to@example.net"});
    // Claiming moves the row to "sending", and this is what leaves the second claim below with
    // nothing to take.
    EXPECT_EQ(status(annLate), "sending");
    EXPECT_EQ(status(future), "pending");
    EXPECT_EQ(status(failed), "failed");

    auto again = ClaimDueScheduledEmails(db());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());

    // Both rows go back to pending although they were claimed a moment ago, so the call applies no
    // minimum age. Calling it while a send is in progress would make that email claimable again.
    auto requeued = RequeueStaleScheduled(db());
    ASSERT_TRUE(requeued.ok());
    EXPECT_EQ(*requeued, 2);
    EXPECT_EQ(status(bobEarly), "pending");

    // Failing the row first gives it an error text, so the null check below proves that marking it
    // sent clears the error as well as setting sent_at.
    ASSERT_TRUE(MarkScheduledFailed(db(), bobEarly, "boom").ok());
    ASSERT_TRUE(MarkScheduledSent(db(), bobEarly).ok());
    auto row = db().queryRow("SELECT status, error, sent_at FROM scheduled_emails WHERE id = ?", bobEarly);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->text(0), "sent");
    EXPECT_TRUE(row->isNull(1));
    EXPECT_FALSE(row->isNull(2));
}

TEST_F(ScheduledEmailStore, CancelOnlyTouchesTheAccountsOwnPendingRow) {
    const auto now = nowSec();
    struct Case {
        const char* owner;
        const char* setTo;  // nullptr: stays pending
        const char* caller;
        bool ok;
    } cases[] = {
        {kAnn, nullptr, kAnn, true}, {kAnn, nullptr, kBob, false},  {kAnn, "sending", kAnn, false},
        {kAnn, "sent", kAnn, false}, {kAnn, "failed", kAnn, false}, {kAnn, "cancelled", kAnn, false},
    };
    // Each case gets a fresh row, so a cancellation in one cannot affect the next.
    for (const auto& c : cases) {
        const int64_t id = add(c.owner, now + 1h);
        if (c.setTo) setStatus(id, c.setTo);
        qv::Status st = CancelScheduledEmail(db(), id, c.caller);
        EXPECT_EQ(st.ok(), c.ok) << (c.setTo ? c.setTo : "pending") << " by " << c.caller;
        if (!c.ok) {
            // A wrong account and a wrong state give the same message, so the caller cannot tell
            // which one applied.
            EXPECT_EQ(st.error().message, "scheduled email not found or cannot be cancelled");
            EXPECT_EQ(status(id), c.setTo ? c.setTo : "pending");
        } else {
            EXPECT_EQ(status(id), "cancelled");
        }
    }
}

TEST_F(ScheduledEmailStore, RescheduleRevivesPendingAndFailedRowsOnly) {
    const auto now = nowSec();
    // Starts overdue and failed, so the reschedule has to replace the time, restore the pending
    // status and empty the error in one call.
    const int64_t failed = add(kAnn, now - 1h);
    ASSERT_TRUE(MarkScheduledFailed(db(), failed, "smtp auth failed: 535").ok());
    ASSERT_TRUE(RescheduleScheduledEmail(db(), failed, kAnn, now + 5h).ok());
    auto list = GetScheduledEmails(db(), kAnn);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Status, "pending");
    EXPECT_EQ((*list)[0].Error, "");
    EXPECT_EQ((*list)[0].ScheduleAt, now + 5h);

    // The same time again changes nothing and is still no miss.
    EXPECT_TRUE(RescheduleScheduledEmail(db(), failed, kAnn, now + 5h).ok());

    EXPECT_EQ(RescheduleScheduledEmail(db(), failed, kBob, now).error().message, "scheduled email not found");
    EXPECT_EQ(RescheduleScheduledEmail(db(), 987654, kAnn, now).error().message, "scheduled email not found");
    // A row that is being sent, was sent or was cancelled is answered like an unknown id, and its
    // status must stay as it was.
    for (const char* s : {"sending", "sent", "cancelled"}) {
        const int64_t id = add(kAnn, now);
        setStatus(id, s);
        EXPECT_EQ(RescheduleScheduledEmail(db(), id, kAnn, now + 1h).error().message, "scheduled email not found") << s;
        EXPECT_EQ(status(id), s);
    }
}

TEST_F(ScheduledEmailStore, CleanupDeletesOldSentAndCancelledRowsByCreationOnly) {
    const auto now = nowSec();
    // Creates a row and then overwrites created_at by SQL, because the create call takes no
    // creation time.
    auto aged = [&](const char* s, qv::Time created) {
        const int64_t id = add(kAnn, now);
        setStatus(id, s);
        EXPECT_TRUE(db().exec("UPDATE scheduled_emails SET created_at = ? WHERE id = ?", created, id).ok());
        return id;
    };
    const int64_t oldSent = aged("sent", now - 31 * 24h);
    const int64_t oldCancelled = aged("cancelled", now - 40 * 24h);
    const int64_t oldFailed = aged("failed", now - 40 * 24h);
    const int64_t oldPending = aged("pending", now - 40 * 24h);
    // With a limit of 30 days, 29 days is kept while the 31-day row above is deleted, which
    // brackets the cutoff from both sides.
    const int64_t recentSent = aged("sent", now - 29 * 24h);
    // Gives the oldest sent row a fresh sent_at; a cleanup that measured from sending would keep
    // it and return 1 instead of 2.
    ASSERT_TRUE(db().exec("UPDATE scheduled_emails SET sent_at = ? WHERE id = ?", now, oldSent).ok());

    auto n = CleanupOldScheduledEmails(db(), 30);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(status(oldSent), "gone");
    EXPECT_EQ(status(oldCancelled), "gone");
    EXPECT_EQ(status(oldFailed), "failed");
    EXPECT_EQ(status(oldPending), "pending");
    EXPECT_EQ(status(recentSent), "sent");
}

TEST_F(ScheduledEmailStore, RowsGoWithTheirAccount) {
    const int64_t id = add(kBob, nowSec() + 1h);
    // No store function runs between this delete and the check, so the removal has to come from
    // the database itself.
    ASSERT_TRUE(db().exec("DELETE FROM users WHERE email = ?", kBob).ok());
    EXPECT_EQ(status(id), "gone");
}

// Engine-free: registered for the SQLite run only (tests/unit/store/CMakeLists.txt).
TEST(ScheduledAttachments, RoundTripAndBadText) {
    // The second name holds characters that an HTML-escaping encoder would rewrite, and it must
    // come back unchanged.
    std::vector<ScheduledAttachmentJSON> in{{"a.pdf", "application/pdf", "JVBERg=="}, {"b<&>.txt", "text/plain", ""}};
    auto out = ParseScheduledAttachments(EncodeScheduledAttachments(in));
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[1].Filename, "b<&>.txt");
    EXPECT_EQ((*out)[0].DataB64, "JVBERg==");
    EXPECT_TRUE(ParseScheduledAttachments("")->empty());
    // Broken syntax and valid JSON with a wrongly typed field both have to end as an error result,
    // not as an exception or a partial list.
    EXPECT_FALSE(ParseScheduledAttachments("{not json").ok());
    EXPECT_FALSE(ParseScheduledAttachments("[{\"filename\": 3}]").ok());
}

}  // namespace scheduled_emails_test
