// The badge counts of calendar and chat on the store of this run (SQLite, or MariaDB when
// registered by qv_test_on_mariadb), and the end of the display zone's day they are counted
// against (engine-free: on SQLite alone).
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "store/accounts.hpp"
#include "store/badge_counts.hpp"
#include "store/calendar/events.hpp"
#include "store/chat/messages.hpp"
#include "store/mail/labels.hpp"
#include "unit/store/engine_store.hpp"
#include "util/time.hpp"
#include "web/mail/label_handlers.hpp"

namespace qv::storetest::badge_counts_test {
namespace {

// The viewer is the account whose badges are counted; the owner holds the calendars shared with
// her and sends the chat messages she has yet to read.
constexpr const char* kViewer = "vera@example.test";
constexpr const char* kOwner = "otto@example.test";

// Rows are inserted with plain SQL, so each test sets exactly the columns the counts depend on and
// only the counting itself goes through the store functions.
class BadgeCountsTest : public EngineStoreTest {
protected:
    void SetUp() override {
        for (const char* who : {kViewer, kOwner}) ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
    }
    // Uses EXPECT because ASSERT needs a void function. A failed insert yields 0 as the calendar
    // id, after the failure is already recorded.
    int64_t calendar(const char* owner, const char* name) {
        auto r = db().exec("INSERT INTO calendars (email, name) VALUES (?, ?)", std::string(owner), std::string(name));
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    // An ASSERT here leaves only this helper, so the test runs on without the event. The creator
    // is the owner even on the viewer's own calendar, so who created an event must not decide
    // whether it counts.
    void event(int64_t cal, const char* start, const char* end) {
        auto s = parseRFC3339(start), e = parseRFC3339(end);
        ASSERT_TRUE(s && e);
        ASSERT_TRUE(db().exec("INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) "
                              "VALUES (?, 'e', ?, ?, ?)",
                              cal, *s, *e, std::string(kOwner))
                        .ok());
    }
    // With no zone the day ends at 23:59:59 UTC. A failed query gives -1, which no expected count
    // can match. The time must be valid RFC 3339, as it is dereferenced unchecked.
    int64_t count(const char* now) {
        Time t = *parseRFC3339(now);
        auto n = store::CountTodaysUpcomingEvents(db(), kViewer, t, web::endOfLocalDay(t, nullptr));
        EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message);
        return n.value_or(-1);
    }
};

// The window runs from 14:00:00 to 23:59:59, the last second included. An event counts if it
// overlaps that window, even when it began earlier or ends the next day.
TEST_F(BadgeCountsTest, EventsOverlappingTheRestOfToday) {
    int64_t own = calendar(kViewer, "Mine");
    event(own, "2027-01-15T09:00:00Z", "2027-01-15T15:00:00Z");  // running at 14:00
    event(own, "2027-01-15T23:59:59Z", "2027-01-16T00:30:00Z");  // starts in the last second
    event(own, "2027-01-15T12:00:00Z", "2027-01-15T13:59:59Z");  // over
    event(own, "2027-01-16T00:00:00Z", "2027-01-16T01:00:00Z");  // tomorrow
    EXPECT_EQ(count("2027-01-15T14:00:00Z"), 2);
}

// Both events have the same hours, so only the share and display rows can change the count.
TEST_F(BadgeCountsTest, SharedCalendarsCountUnlessUnreadableOrDisabled) {
    int64_t shared = calendar(kOwner, "Team");
    int64_t hidden = calendar(kOwner, "Private");
    event(shared, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z");
    event(hidden, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z");
    EXPECT_EQ(count("2027-01-15T14:00:00Z"), 0);
    ASSERT_TRUE(db().exec("INSERT INTO calendar_shares (calendar_id, shared_with_email, can_read) VALUES (?, ?, TRUE)",
                          shared, std::string(kViewer))
                    .ok());
    ASSERT_TRUE(db().exec("INSERT INTO calendar_shares (calendar_id, shared_with_email, can_read) VALUES (?, ?, FALSE)",
                          hidden, std::string(kViewer))
                    .ok());
    EXPECT_EQ(count("2027-01-15T14:00:00Z"), 1);
    // The shared event counted above without any settings row, so a missing row means enabled and
    // only an explicit FALSE hides the calendar.
    ASSERT_TRUE(db().exec("INSERT INTO calendar_display_settings (calendar_id, user_email, is_enabled) "
                          "VALUES (?, ?, FALSE)",
                          shared, std::string(kViewer))
                    .ok());
    EXPECT_EQ(count("2027-01-15T14:00:00Z"), 0);
}

TEST_F(BadgeCountsTest, UnreadChatFollowsBothReadMarks) {
    auto conv = db().exec("INSERT INTO chat_conversations (kind, name, created_by) VALUES ('channel', 'c', ?)",
                          std::string(kOwner));
    ASSERT_TRUE(conv.ok());
    const int64_t c = conv->lastInsertId;
    // A null root makes a top-level message; otherwise the message is a reply in the thread of
    // that root.
    auto msg = [&](const char* sender, std::optional<int64_t> root) {
        auto r = db().exec(
            "INSERT INTO chat_messages (conversation_id, sender_email, body_md, thread_root_id) "
            "VALUES (?, ?, 'hi', ?)",
            c, std::string(sender), root);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    };
    const int64_t first = msg(kOwner, std::nullopt);
    EXPECT_EQ(store::ChatUnreadTotal(db(), kViewer), 0);  // not a member
    ASSERT_TRUE(
        db().exec("INSERT INTO chat_participants (conversation_id, email) VALUES (?, ?)", c, std::string(kViewer))
            .ok());
    msg(kViewer, std::nullopt);                // own: never unread
    const int64_t reply = msg(kOwner, first);  // thread reply, thread never opened
    // The first message and the reply: what was posted before the viewer joined counts too.
    EXPECT_EQ(store::ChatUnreadTotal(db(), kViewer), 2);
    // The thread mark covers the reply alone, so the top-level message stays unread.
    ASSERT_TRUE(db().exec("INSERT INTO chat_thread_reads (root_id, email, last_read_msg_id) VALUES (?, ?, ?)", first,
                          std::string(kViewer), reply)
                    .ok());
    EXPECT_EQ(store::ChatUnreadTotal(db(), kViewer), 1);
    // The conversation mark stops at the first message, whose id is below the reply's. Zero is
    // reached only because the thread mark still covers the reply and the viewer's own message
    // never counts.
    ASSERT_TRUE(
        db().exec("UPDATE chat_participants SET last_read_msg_id = ? WHERE email = ?", first, std::string(kViewer))
            .ok());
    EXPECT_EQ(store::ChatUnreadTotal(db(), kViewer), 0);
}

TEST_F(BadgeCountsTest, InboxTotalsLeaveArchivedOut) {
    // The fallback of nines makes a failed call fail the test instead of passing as zero.
    EXPECT_EQ(store::CountInboxTotals(db(), kViewer).value_or(store::InboxTotals{9, 9}).Unread, 0);  // no inbox
    ASSERT_TRUE(store::EnsureSystemLabels(db(), kViewer).ok());
    const int64_t inbox = *store::InboxLabelID(db(), kViewer);
    // Rows one and two give Unread 2 and row three gives Read 1. The next two are archived and the
    // last two lack the inbox label, one read and one unread each, so a leak would raise either
    // total.
    struct Flags {
        bool read, archived, inInbox;
    } rows[] = {{false, false, true}, {false, false, true},  {true, false, true}, {true, true, true},
                {false, true, true},  {false, false, false}, {true, false, false}};
    for (const auto& f : rows) {
        auto m = db().exec("INSERT INTO messages (email, subject) VALUES (?, 's')", std::string(kViewer));
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(db().exec("INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
                              std::string(kViewer), m->lastInsertId, f.read, f.archived)
                        .ok());
        if (f.inInbox) {
            ASSERT_TRUE(db().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                                  std::string(kViewer), m->lastInsertId, inbox)
                            .ok());
        }
    }
    auto t = store::CountInboxTotals(db(), kViewer);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->Unread, 2);
    EXPECT_EQ(t->Read, 1);
    EXPECT_EQ(store::CountInboxTotals(db(), kOwner).value_or(store::InboxTotals{9, 9}).Read, 0);
}

TEST(EndOfLocalDay, FollowsTheDisplayZone) {
    const date::time_zone* berlin = config::resolveDisplayTZ(config::mapEnv({{"DISPLAY_TZ", "Europe/Berlin"}}));
    // A null zone means UTC to endOfLocalDay, so an unresolved name would otherwise surface as
    // wrong times in the Berlin cases.
    ASSERT_NE(berlin, nullptr);
    struct Case {
        const char* now;
        const date::time_zone* zone;
        const char* end;
    } cases[] = {
        {"2027-01-15T14:00:00.5Z", nullptr, "2027-01-15T23:59:59Z"},
        {"2027-01-15T23:30:00Z", berlin, "2027-01-16T22:59:59Z"},  // already the 16th in Berlin
        {"2027-01-15T10:00:00Z", berlin, "2027-01-15T22:59:59Z"},
        {"2027-03-28T00:30:00Z", berlin, "2027-03-28T21:59:59Z"},  // clocks go forward that night
    };
    for (const auto& c : cases) {
        // At 23:30Z Berlin, one hour ahead, shows 00:30 on the 16th, and that day ends at
        // 22:59:59Z. On 28 March the offset is one hour at the start and two at the end, so the
        // end is 21:59:59Z; adding 24 hours to local midnight would be an hour late.
        EXPECT_EQ(formatRFC3339(web::endOfLocalDay(*parseRFC3339(c.now), c.zone)), c.end) << c.now;
    }
}

}  // namespace
}  // namespace qv::storetest::badge_counts_test
