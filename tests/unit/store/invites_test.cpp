// The invitation store on the engine of this run: one row per account and message whose answer
// survives a re-read, the stored calendar part, the Invites calendar and its mirrored events,
// the probe records, and texts that fit both stores' columns.
#include <gtest/gtest.h>

#include <functional>

#include "calendar/ics/ics.hpp"
#include "calendar/invites.hpp"
#include "store/calendar/events.hpp"
#include "store/calendar/invites.hpp"
#include "store/mail/attachments.hpp"
#include "unit/store/mail_seed.hpp"

namespace qv::storetest::invites_test {
namespace {

constexpr const char* kInviteMe = "me@example.test";
constexpr const char* kInviteOther = "other@example.test";

// The parse result is dereferenced unchecked, so callers must pass a valid RFC 3339 text.
Time inviteTime(const char* t) { return *parseRFC3339(t); }

// An invitation with no end time and no recurrence id, so tests can see how missing values are
// stored. Sequence 2 leaves room for both an older and a newer cancellation, and the second
// attendee has nothing but an address.
calendar::ics::Event inviteSample() {
    calendar::ics::Event ev;
    ev.Method = "REQUEST";
    ev.UID = "uid-1";
    ev.Sequence = 2;
    ev.Summary = "Planning";
    ev.Location = "Room 1";
    ev.OrganizerEmail = "boss@example.org";
    ev.OrganizerName = "Boss";
    ev.Attendees = {{"me@example.test", "Me", "REQ-PARTICIPANT", "NEEDS-ACTION"}, {"x@example.org", "", "", ""}};
    ev.StartAt = inviteTime("2025-03-01T08:00:00Z");
    return ev;
}

// Sets up two accounts and one message that belongs to the first. Tests use the second account to
// show that the same message id gives it no access to the first account's rows.
class InviteStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), kInviteMe);
        addAccount(db(), kInviteOther);
        msg = addMessage(db(), kInviteMe);
    }
    store::MessageInvite get(const char* email, int64_t id) {
        auto got = store::GetInviteForMessage(db(), email, id);
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
        EXPECT_TRUE(got.ok() && got->has_value());
        // When nothing was found an empty invite is returned after the failure is recorded, so the
        // test goes on without dereferencing an empty optional.
        return got.ok() && *got ? **got : store::MessageInvite{};
    }
    int64_t msg = 0;
};

TEST_F(InviteStoreTest, WritesReadsAndKeepsTheAnswer) {
    // "No invitation" is a successful result with an empty optional; an error is kept for a query
    // that failed.
    auto none = store::GetInviteForMessage(db(), kInviteMe, msg);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(store::UpsertInviteForMessage(db(), kInviteMe, msg, inviteSample()).ok());
    store::MessageInvite inv = get(kInviteMe, msg);
    EXPECT_EQ(inv.UID, "uid-1");
    EXPECT_EQ(inv.Sequence, 2);
    EXPECT_EQ(inv.Method, "REQUEST");
    ASSERT_EQ(inv.Attendees.size(), 2u);
    EXPECT_EQ(inv.Attendees[0].PartStat, "NEEDS-ACTION");
    EXPECT_EQ(formatRFC3339(inv.StartAt), "2025-03-01T08:00:00Z");
    EXPECT_TRUE(isZero(inv.EndAt));
    EXPECT_TRUE(isZero(inv.RepliedAt));

    // The answer is stored before the invitation is written a second time, so the second upsert
    // would have the chance to wipe it. The checks below want the new summary together with the
    // old answer and reply time.
    ASSERT_TRUE(store::SetInviteRSVP(db(), kInviteMe, msg, "accepted", inviteTime("2025-02-20T10:00:00Z")).ok());
    calendar::ics::Event changed = inviteSample();
    changed.Summary = "Planning (moved)";
    changed.Attendees.clear();
    ASSERT_TRUE(store::UpsertInviteForMessage(db(), kInviteMe, msg, changed).ok());
    inv = get(kInviteMe, msg);
    EXPECT_EQ(inv.Summary, "Planning (moved)");
    EXPECT_TRUE(inv.Attendees.empty());
    EXPECT_EQ(inv.RSVPStatus, "accepted");
    EXPECT_EQ(formatRFC3339(inv.RepliedAt), "2025-02-20T10:00:00Z");
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_invites WHERE message_id = ?", {msg}), 1);
    // An empty attendee list is kept as the JSON text null, which reads back as an empty vector.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_invites WHERE attendees = 'null'"), 1);

    std::string json;
    store::writeJSON(json, inv);
    // The JSON leaves out an empty attendee list, but a missing end time is written as the zero
    // time in year 1 and not dropped.
    EXPECT_EQ(json.find("attendees"), std::string::npos);
    EXPECT_NE(json.find("\"end_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
    EXPECT_NE(json.find("\"rsvp_status\":\"accepted\""), std::string::npos);

    // Another account's answer touches nothing here.
    ASSERT_TRUE(store::SetInviteRSVP(db(), kInviteOther, msg, "declined", inviteTime("2025-02-21T10:00:00Z")).ok());
    EXPECT_EQ(get(kInviteMe, msg).RSVPStatus, "accepted");
}

TEST_F(InviteStoreTest, LongAndBrokenTextsFitBothStores) {
    calendar::ics::Event ev = inviteSample();
    // 600 characters of two bytes make 1200 bytes. The limit is 512 characters, so 1024 bytes
    // remain; a limit counted in bytes would have kept half as much.
    std::string longSummary;
    for (int i = 0; i < 600; ++i) longSummary += "\xC3\xA9";  // é, 2 octets
    ev.Summary = longSummary;
    ev.Location = std::string(700, 'l');
    ev.RecurrenceID = std::string(80, '1');
    ev.Status = std::string(40, 'S');
    // The byte FF can't occur in UTF-8. It is replaced by U+FFFD, whose three bytes EF BF BD are
    // expected below, and the text around it survives.
    ev.Description = "bad \xFF byte";
    ASSERT_TRUE(store::UpsertInviteForMessage(db(), kInviteMe, msg, ev).ok());
    store::MessageInvite inv = get(kInviteMe, msg);
    EXPECT_EQ(inv.Summary, longSummary.substr(0, 1024));  // 512 characters
    EXPECT_EQ(inv.Location.size(), 512u);
    EXPECT_EQ(inv.RecurrenceID.size(), 64u);
    EXPECT_EQ(inv.Status.size(), 32u);
    EXPECT_EQ(inv.Description, "bad \xEF\xBF\xBD byte");
}

TEST_F(InviteStoreTest, CalendarAttachmentOfThisAccountAndMessage) {
    auto none = store::GetCalendarAttachmentForMessage(db(), kInviteMe, msg);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Content.empty());

    // The other account's message does have a calendar part, so an empty result for the first
    // account comes from the account condition and not from missing data.
    const int64_t theirs = addMessage(db(), kInviteOther);
    ASSERT_TRUE(
        store::InsertAttachment(db(), kInviteOther, theirs, "invite.ics", "text/calendar", "METHOD:CANCEL", "THEIRS")
            .ok());
    none = store::GetCalendarAttachmentForMessage(db(), kInviteMe, theirs);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Content.empty());

    // Of two calendar parts on one message the one stored first is returned. Its method is written
    // in lower case here and comes back as "CANCEL".
    ASSERT_TRUE(store::InsertAttachment(db(), kInviteMe, msg, "a.ics", "text/calendar", "method:cancel", "FIRST").ok());
    ASSERT_TRUE(
        store::InsertAttachment(db(), kInviteMe, msg, "b.ics", "text/calendar", "METHOD:REQUEST", "SECOND").ok());
    auto got = store::GetCalendarAttachmentForMessage(db(), kInviteMe, msg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Content, "FIRST");
    EXPECT_EQ(got->Method, "CANCEL");
}

TEST_F(InviteStoreTest, InvitesCalendarAndMirroredEvents) {
    auto cal = store::EnsureInvitesCalendar(db(), kInviteMe);
    ASSERT_TRUE(cal.ok()) << cal.error().message;
    // The second call must find the calendar made by the first: same id, and one row in the table.
    auto again = store::EnsureInvitesCalendar(db(), kInviteMe);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*cal, *again);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM calendars WHERE name = 'Invites' AND color = '#10b981'"), 1);

    store::MirroredEvent ev{
        "Planning", "d", "Room", inviteTime("2025-03-01T08:00:00Z"), inviteTime("2025-03-01T09:00:00Z"), false};
    // The UID and the recurrence id together identify a mirrored event, and the pair is kept in
    // recurrence_rule. With an empty recurrence id the text is "INVITE:uid-1"; with one, it is
    // added after a bar. Repeating the call with the same pair updates the row, while a new
    // recurrence id makes a second row.
    auto id = store::UpsertCalendarEventByUID(db(), *cal, "uid-1", "", ev, kInviteMe);
    ASSERT_TRUE(id.ok()) << id.error().message;
    ev.Title = "Planning v2";
    auto same = store::UpsertCalendarEventByUID(db(), *cal, "uid-1", "", ev, kInviteMe);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*id, *same);
    auto occurrence = store::UpsertCalendarEventByUID(db(), *cal, "uid-1", "20250308T080000Z", ev, kInviteMe);
    ASSERT_TRUE(occurrence.ok());
    EXPECT_NE(*occurrence, *id);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM calendar_events WHERE recurrence_rule = 'INVITE:uid-1'"), 1);
    EXPECT_EQ(
        count(db(), "SELECT COUNT(*) FROM calendar_events WHERE recurrence_rule = 'INVITE:uid-1|20250308T080000Z'"), 1);
    // Two rows carry the new title: the first by its update, the occurrence because it was
    // inserted after the title had changed.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM calendar_events WHERE title = 'Planning v2'"), 2);

    // Deleting with an empty recurrence id removes just the row with that exact key, so the single
    // occurrence stays in the calendar.
    ASSERT_TRUE(store::DeleteCalendarEventByUID(db(), *cal, "uid-1", "").ok());
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM calendar_events WHERE calendar_id = ?", {*cal}), 1);
}

TEST_F(InviteStoreTest, ProbeRecordsAreWrittenOnce) {
    EXPECT_FALSE(store::ProbeBlocked(db(), kInviteMe, msg));
    store::MarkProbed(db(), kInviteMe, msg, false);
    // Any record blocks another probe, even one that was marked false.
    EXPECT_TRUE(store::ProbeBlocked(db(), kInviteMe, msg));
    store::MarkProbed(db(), kInviteMe, msg, true);  // the first record stays
    // False is stored as '0' under a key built from account and message id. Finding '0' after the
    // later call with true proves that the second write was ignored.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM app_meta WHERE k = ? AND v = '0'",
                    {"invite_probe:" + std::string(kInviteMe) + ":" + std::to_string(msg)}),
              1);
    EXPECT_FALSE(store::ProbeBlocked(db(), kInviteOther, msg));
}

// The meeting accepted and mirrored into the Invites calendar (today, so today's count sees it),
// then the organizer's cancellation as a second message; the mirrored event's id.
class CancelledMeetingTest : public InviteStoreTest {
protected:
    void SetUp() override {
        // The base class has to run first, because it creates the accounts and the message that
        // everything below refers to.
        InviteStoreTest::SetUp();
        calendar::ics::Event ev = inviteSample();
        ev.StartAt = SystemClock::instance().now() + std::chrono::hours(1);
        ev.EndAt = ev.StartAt + std::chrono::hours(1);
        ASSERT_TRUE(store::UpsertInviteForMessage(db(), kInviteMe, msg, ev).ok());
        // The accepted answer is what makes the event open to cancellation; with a declined or
        // empty answer the same cancellation is refused.
        ASSERT_TRUE(store::SetInviteRSVP(db(), kInviteMe, msg, "accepted", ev.StartAt).ok());
        auto cal = store::EnsureInvitesCalendar(db(), kInviteMe);
        ASSERT_TRUE(cal.ok());
        store::MirroredEvent m{ev.Summary, "", ev.Location, ev.StartAt, ev.EndAt, false};
        // Stored under the invitation's own UID and no recurrence id, the key by which a
        // cancellation later finds this event.
        auto id = store::UpsertCalendarEventByUID(db(), *cal, ev.UID, "", m, kInviteMe);
        ASSERT_TRUE(id.ok());
        event = *id;
        start = ev.StartAt;
        // The cancellation needs a message of its own: invitations are kept one per account and
        // message, so writing it to msg would replace the accepted request.
        cancelMsg = addMessage(db(), kInviteMe);
    }
    // The cancellation as stored for the second message.
    store::MessageInvite cancelOf(const calendar::ics::Event& c) {
        // Repeated calls write to the same message, so each case of a loop replaces the
        // cancellation of the case before.
        EXPECT_TRUE(store::UpsertInviteForMessage(db(), kInviteMe, cancelMsg, c).ok());
        return get(kInviteMe, cancelMsg);
    }
    // A cancellation that fits the accepted meeting in every respect, one sequence number above
    // the invitation's 2. Tests spoil one property at a time.
    calendar::ics::Event cancelSample() {
        calendar::ics::Event c = inviteSample();
        c.Method = "CANCEL";
        c.Sequence = 3;
        c.Status = "CANCELLED";
        return c;
    }
    std::string status() {
        auto row = db().queryRow("SELECT status FROM calendar_events WHERE id = ?", event);
        // A missing row or a NULL status reads as "?", which stays distinct from the empty status
        // of an event that is not cancelled.
        return row ? row->text(0).value_or("?") : "?";
    }
    int64_t event = 0, cancelMsg = 0;
    Time start{};
};

TEST_F(CancelledMeetingTest, OnlyTheOrganizersLaterCancellationCancelsTheEvent) {
    // One refused cancellation: change edits a fresh sample before it is stored, and sender is the
    // address the message is said to come from.
    struct Case {
        const char* name;
        std::function<void(calendar::ics::Event&)> change;
        std::string sender;
    };
    // The two cases with a foreign sender differ. In one, the organizer named in the calendar part
    // is changed as well, so sender and organizer agree but don't match the invitation; in the
    // other, the organizer is right and only the sender is wrong. Both must be refused.
    const Case refused[] = {
        {"a request, not a cancellation", [](calendar::ics::Event& c) { c.Method = "REQUEST"; }, "boss@example.org"},
        {"another organizer", [](calendar::ics::Event& c) { c.OrganizerEmail = "mallory@example.org"; },
         "mallory@example.org"},
        {"sent by someone else", [](calendar::ics::Event&) {}, "mallory@example.org"},
        {"an older sequence", [](calendar::ics::Event& c) { c.Sequence = 1; }, "boss@example.org"},
        {"another meeting", [](calendar::ics::Event& c) { c.UID = "uid-2"; }, "boss@example.org"},
        {"another occurrence", [](calendar::ics::Event& c) { c.RecurrenceID = "20250308T080000Z"; },
         "boss@example.org"},
    };
    for (const Case& k : refused) {
        calendar::ics::Event c = cancelSample();
        k.change(c);
        const calendar::CancelOutcome out = calendar::applyCancel(db(), kInviteMe, cancelOf(c), k.sender);
        // A refusal is reported as event id 0 and must leave the stored status untouched, so the
        // next case starts from the same event.
        EXPECT_EQ(out.EventID, 0) << k.name;
        EXPECT_FALSE(out.Changed) << k.name;
        EXPECT_EQ(status(), "") << k.name;
    }

    // The same sequence counts, and the organizer's address in another letter case.
    calendar::ics::Event c = cancelSample();
    c.Sequence = 2;
    c.OrganizerEmail = "Boss@Example.org";
    const store::MessageInvite cancel = cancelOf(c);
    const calendar::CancelOutcome out = calendar::applyCancel(db(), kInviteMe, cancel, "BOSS@example.org");
    EXPECT_EQ(out.EventID, event);
    EXPECT_TRUE(out.Changed);
    EXPECT_EQ(status(), "cancelled");
    // Applying the same cancellation twice is harmless: the event is still reported, but Changed
    // is false because its status was already set.
    const calendar::CancelOutcome again = calendar::applyCancel(db(), kInviteMe, cancel, "boss@example.org");
    EXPECT_EQ(again.EventID, event) << "still named for Remove from calendar";
    EXPECT_FALSE(again.Changed);

    // Removed from the calendar, the cancellation has nothing left to name.
    ASSERT_TRUE(store::DeleteCalendarEvent(db(), event).ok());
    EXPECT_EQ(calendar::applyCancel(db(), kInviteMe, cancel, "boss@example.org").EventID, 0);
}

TEST_F(CancelledMeetingTest, ADeclinedOrUnansweredMeetingIsLeftAlone) {
    ASSERT_TRUE(store::SetInviteRSVP(db(), kInviteMe, msg, "declined", start).ok());
    EXPECT_EQ(calendar::applyCancel(db(), kInviteMe, cancelOf(cancelSample()), "boss@example.org").EventID, 0);
    // An empty answer stands for a meeting not replied to. Here the event exists and the
    // cancellation is a fitting one, so the answer alone decides.
    ASSERT_TRUE(store::SetInviteRSVP(db(), kInviteMe, msg, "", start).ok());
    EXPECT_EQ(calendar::applyCancel(db(), kInviteMe, cancelOf(cancelSample()), "boss@example.org").EventID, 0);
    EXPECT_EQ(status(), "");
}

TEST_F(CancelledMeetingTest, TheCalendarShowsItCancelledAndTodaysCountLeavesItOut) {
    // The window is built around the event and not around midnight. It opens half an hour before
    // the start and closes 30 hours after it, so the result doesn't depend on the hour at which
    // the test runs.
    const Time dayEnd = start + std::chrono::hours(30);
    const Time now = start - std::chrono::minutes(30);
    auto before = store::CountTodaysUpcomingEvents(db(), kInviteMe, now, dayEnd);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, 1);
    ASSERT_TRUE(calendar::applyCancel(db(), kInviteMe, cancelOf(cancelSample()), "boss@example.org").Changed);

    // The cancelled event is still listed, with its status set, while the count of upcoming events
    // drops from 1 to 0.
    auto events = store::GetCalendarEvents(db(), kInviteMe, start - std::chrono::hours(2), dayEnd);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].Status, store::kEventCancelled);
    auto after = store::CountTodaysUpcomingEvents(db(), kInviteMe, now, dayEnd);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 0);

    // The search by UID also returns an event that is already cancelled, but only to the account
    // that owns it.
    auto found = store::FindInviteEvent(db(), kInviteMe, "uid-1", "");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->ID, event);
    EXPECT_EQ((*found)->Status, "cancelled");
    auto otherAccount = store::FindInviteEvent(db(), kInviteOther, "uid-1", "");
    ASSERT_TRUE(otherAccount.ok());
    EXPECT_FALSE(otherAccount->has_value());
}

}  // namespace
}  // namespace qv::storetest::invites_test
