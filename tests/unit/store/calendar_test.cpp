// The calendar store on the engine of this run: calendars as each viewer sees them, shares and
// display settings, the events of a range and the count of today's, under one visibility rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "store/accounts.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "unit/store/engine_store.hpp"
#include "util/json.hpp"
#include "web/calendar/calendar_records_json.hpp"

namespace qv::storetest::calendar_tests {
namespace {

constexpr const char* kOwner = "otto@example.test";
constexpr const char* kViewer = "vera@example.test";
constexpr const char* kOther = "olga@example.test";

// Dereferences the parse result unchecked, so the literals passed in must be valid RFC 3339 times.
Time at(const char* t) { return *parseRFC3339(t); }

// The helpers return values, which rules out ASSERT inside them. They record a failure with EXPECT
// and hand back a stand-by value (0, an empty list or -1), so the test runs on and reports more.
class CalendarStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kOwner, "Otto Owner", "x", false).ok());
        // The viewer's display name is left empty on purpose: the list of sharable users is
        // checked for how it sorts and returns such an account.
        ASSERT_TRUE(store::CreateUser(db(), kViewer, "", "x", false).ok());
        ASSERT_TRUE(store::CreateUser(db(), kOther, "Anna Other", "x", false).ok());
    }
    int64_t calendar(const char* owner, const char* name, const char* color = "#03a9f4") {
        auto id = store::CreateCalendar(db(), owner, name, color);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // The last argument is kOwner whatever calendar the event goes into, so events in the viewer's
    // own calendar are created under another account's address. Tests therefore judge visibility
    // by calendar, not by that address.
    int64_t event(int64_t cal, const char* start, const char* end, const char* title = "e") {
        store::EventFields f;
        f.CalendarID = cal;
        f.Title = title;
        f.StartAt = at(start);
        f.EndAt = at(end);
        auto id = store::CreateCalendarEvent(db(), f, kOwner);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Keeps the order in which the store returns the events, so comparing the result also checks
    // sorting.
    std::vector<std::string> titles(const char* viewer, calendar::Range r) {
        auto events = store::GetCalendarEvents(db(), viewer, r.from, r.to);
        EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().message);
        std::vector<std::string> out;
        for (const auto& e : events.value_or(std::vector<store::CalendarEvent>{})) out.push_back(e.Title);
        return out;
    }
    // The window runs from the given moment to the end of that same day in UTC. A failed query
    // gives -1, which no real count can equal.
    int64_t today(const char* viewer, const char* now) {
        auto n =
            store::CountTodaysUpcomingEvents(db(), viewer, at(now), calendar::EndOfDay(at(now), config::UTCZone()));
        EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message);
        return n.value_or(-1);
    }
};

// An event must both start and end inside the range; overlapping one of its bounds is not enough.
// The bounds themselves belong to it, as the event ending at 23:59:59 on the last day shows.
TEST_F(CalendarStoreTest, MonthRangesReturnEventsLyingWhollyInside) {
    const int64_t cal = calendar(kOwner, "Work");
    event(cal, "2026-01-31T23:00:00Z", "2026-02-01T01:00:00Z", "crosses the start");
    event(cal, "2026-02-01T00:00:00Z", "2026-02-01T01:00:00Z", "first hour");
    event(cal, "2026-02-28T10:00:00Z", "2026-02-28T23:59:59Z", "ends at the bound");
    event(cal, "2026-02-28T22:00:00Z", "2026-03-01T00:30:00Z", "crosses the end");
    // Both events start at 09:00 and the first one ends later, yet it is expected first, so the
    // end time does not break the tie.
    event(cal, "2026-02-10T09:00:00Z", "2026-02-10T10:00:00Z", "tie b");
    event(cal, "2026-02-10T09:00:00Z", "2026-02-10T09:30:00Z", "tie c");
    event(cal, "2027-01-05T09:00:00Z", "2027-01-05T10:00:00Z", "next January");
    // Malformed, ending before it starts: it lies inside no range that does not hold its start.
    event(cal, "2026-03-02T09:00:00Z", "2026-02-20T10:00:00Z", "ends before it starts");
    // Month 13 rolls over into the next year: 2026-13 is January 2027. 2025-13 is January 2026 and
    // stays empty, because the event that starts on 31 January ends in February.
    struct Case {
        int64_t year, month;
        std::vector<std::string> titles;
    } cases[] = {
        {2026, 2, {"first hour", "tie b", "tie c", "ends at the bound"}},
        {2026, 13, {"next January"}},
        {2025, 13, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(titles(kOwner, calendar::MonthRange(c.year, c.month)), c.titles) << c.year << "-" << c.month;
}

// Five calendars hold one event each at the same hour, and they differ just in how the viewer is
// connected to them. The event list and today's count must agree on which of them are visible.
TEST_F(CalendarStoreTest, OneVisibilityRuleForListAndCount) {
    const int64_t own = calendar(kViewer, "Mine");
    const int64_t shared = calendar(kOwner, "Team");
    const int64_t unreadable = calendar(kOwner, "Private");
    const int64_t disabled = calendar(kOwner, "Muted");
    const int64_t foreign = calendar(kOther, "Elsewhere");
    for (int64_t cal : {own, shared, unreadable, disabled, foreign})
        event(cal, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z");
    // The default rights already allow reading, so this share is used as it stands; the unreadable
    // one has to switch that right off.
    store::ShareRights read;
    ASSERT_TRUE(store::ShareCalendar(db(), shared, kViewer, read).ok());
    ASSERT_TRUE(store::ShareCalendar(db(), disabled, kViewer, read).ok());
    store::ShareRights noRead;
    noRead.CanRead = false;
    ASSERT_TRUE(store::ShareCalendar(db(), unreadable, kViewer, noRead).ok());
    // The switch belongs to the viewer's display settings, and the empty colour means that no
    // override is set.
    ASSERT_TRUE(store::UpdateCalendarDisplaySettings(db(), disabled, kViewer, "", false).ok());

    auto cals = store::GetCalendars(db(), kViewer);
    ASSERT_TRUE(cals.ok()) << cals.error().message;
    std::vector<std::string> names;
    for (const auto& c : *cals) names.push_back(c.Name + (c.IsEnabled ? "" : " (off)"));
    // The calendar list is wider than the event list: a calendar shared without read rights and a
    // disabled one are still named, so the viewer can see and re-enable them. The unshared
    // "Elsewhere" is missing.
    EXPECT_EQ(names, (std::vector<std::string>{"Mine", "Team", "Private", "Muted (off)"}));

    auto events = store::GetCalendarEvents(db(), kViewer, at("2027-01-01T00:00:00Z"), at("2027-01-31T23:59:59Z"));
    ASSERT_TRUE(events.ok());
    std::vector<int64_t> calendars;
    for (const auto& e : *events) calendars.push_back(e.CalendarID);
    // Of the five events, two remain: the viewer's own and the one shared with read rights. The
    // count below reaches the same 2 through a separate query.
    EXPECT_EQ(calendars, (std::vector<int64_t>{own, shared}));
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 2);
}

// A shared calendar is described from the viewer's side: its email field holds the viewer, and the
// owner is given in fields of its own.
TEST_F(CalendarStoreTest, CalendarsAsEachViewerSeesThem) {
    const int64_t team = calendar(kOwner, "Team", "#22c55e");
    ASSERT_TRUE(store::ShareCalendar(db(), team, kViewer, {}).ok());
    ASSERT_TRUE(store::UpdateCalendarDisplaySettings(db(), team, kViewer, "#ef4444", true).ok());
    event(team, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z");

    auto seen = store::GetCalendars(db(), kViewer);
    ASSERT_TRUE(seen.ok());
    ASSERT_EQ(seen->size(), 1u);
    const store::Calendar& c = (*seen)[0];
    EXPECT_EQ(c.Email, kViewer);
    EXPECT_TRUE(c.IsShared);
    EXPECT_EQ(c.OwnerEmail, kOwner);
    EXPECT_EQ(c.OwnerName, "Otto Owner");
    // The calendar record keeps the owner's colour and the viewer's override apart. The event
    // records further down carry one colour, with the override already applied for that viewer.
    EXPECT_EQ(c.Color, "#22c55e");
    EXPECT_EQ(c.ColorOverride, "#ef4444");
    EXPECT_EQ(c.Timezone, "UTC");
    // The whole text is compared, so renaming, adding or reordering a field in the reply breaks
    // this check.
    EXPECT_EQ(web::toJSON(c).dump(),
              R"({"id":)" + std::to_string(team) +
                  R"(,"email":"vera@example.test","name":"Team","color":"#22c55e","is_default":false,"timezone":"UTC",)"
                  R"("sort_order":0,"is_shared":true,"owner_email":"otto@example.test","owner_name":"Otto Owner",)"
                  R"("color_override":"#ef4444","is_enabled":true,"permissions":""})");

    const calendar::Range jan = calendar::MonthRange(2027, 1);
    auto forViewer = store::GetCalendarEvents(db(), kViewer, jan.from, jan.to);
    auto forOwner = store::GetCalendarEvents(db(), kOwner, jan.from, jan.to);
    ASSERT_TRUE(forViewer.ok() && forOwner.ok());
    ASSERT_EQ(forViewer->size(), 1u);
    // The same event shows #ef4444 to the viewer and #22c55e to the owner: an override does not
    // leak into what others see.
    EXPECT_EQ((*forViewer)[0].CalendarColor, "#ef4444");
    EXPECT_EQ((*forOwner)[0].CalendarColor, "#22c55e");
    EXPECT_EQ(web::toJSON((*forOwner)[0])["start_at"], "2027-01-15T15:00:00Z");
    // The reply writer gives the record's text.
    std::string written;
    // The writer appends to a string and ends without a newline, so the encoder it is compared
    // with must be told to leave its own out. Both paths have to change together when a field is
    // added.
    json::Writer out(written);
    web::writeJSON(out, (*forOwner)[0]);
    EXPECT_EQ(written, json::encode(web::toJSON((*forOwner)[0]), {.trailingNewline = false}));

    // An empty override is the calendar's own colour again.
    ASSERT_TRUE(store::UpdateCalendarDisplaySettings(db(), team, kViewer, "", true).ok());
    forViewer = store::GetCalendarEvents(db(), kViewer, jan.from, jan.to);
    ASSERT_TRUE(forViewer.ok());
    EXPECT_EQ((*forViewer)[0].CalendarColor, "#22c55e");
    EXPECT_TRUE(store::GetCalendars(db(), kOther)->empty());
}

// Sharing again replaces the rights as a whole and does not merge them: CanCreate from the first
// call is gone after the second.
TEST_F(CalendarStoreTest, SharingTwiceKeepsOneShareWithTheSecondRights) {
    const int64_t team = calendar(kOwner, "Team");
    store::ShareRights first;
    first.CanCreate = true;
    store::ShareRights second;
    second.CanRead = false;
    second.CanDelete = true;
    ASSERT_TRUE(store::ShareCalendar(db(), team, kViewer, first).ok());
    ASSERT_TRUE(store::ShareCalendar(db(), team, kViewer, second).ok());
    // MariaDB can report zero affected rows for an update that changes nothing, so success must
    // not be derived from that number.
    ASSERT_TRUE(store::ShareCalendar(db(), team, kViewer, second).ok());  // unchanged: still success
    ASSERT_TRUE(store::ShareCalendar(db(), team, kOther, first).ok());
    auto shares = store::GetCalendarShares(db(), team);
    ASSERT_TRUE(shares.ok());
    ASSERT_EQ(shares->size(), 2u);
    // The other account was given its share last and still comes first, since "olga" sorts before
    // "vera".
    EXPECT_EQ((*shares)[0].SharedWithEmail, kOther);  // by address
    const store::CalendarShare& v = (*shares)[1];
    EXPECT_EQ(v.CalendarName, "Team");
    EXPECT_FALSE(v.CanCreate);
    EXPECT_FALSE(v.CanRead);
    EXPECT_TRUE(v.CanDelete);
    EXPECT_TRUE(store::UpdateCalendarDisplaySettings(db(), team, kViewer, "#ef4444", true).ok());
    // Saving identical display settings a second time has to succeed for the same reason as an
    // unchanged share.
    EXPECT_TRUE(store::UpdateCalendarDisplaySettings(db(), team, kViewer, "#ef4444", true).ok());

    EXPECT_FALSE(store::ShareCalendar(db(), team, "nobody@example.test", first).ok());  // no such account
    ASSERT_TRUE(store::UnshareCalendar(db(), team, kViewer).ok());
    // Removing a share that is already gone counts as success, and the other account's share
    // stays.
    ASSERT_TRUE(store::UnshareCalendar(db(), team, kViewer).ok());
    EXPECT_EQ(store::GetCalendarShares(db(), team)->size(), 1u);
    // A missing share is a successful result holding an empty optional, not an error, unlike the
    // lookup of a missing calendar's owner.
    EXPECT_FALSE(store::GetCalendarShare(db(), team, kViewer)->has_value());
    EXPECT_TRUE(store::GetCalendarShare(db(), team, kOther)->has_value());
}

// Two owners may each have a calendar called "Invites"; a second one for the same owner is refused
// by the database.
TEST_F(CalendarStoreTest, NamesAreUniquePerOwner) {
    calendar(kOwner, "Invites");
    calendar(kViewer, "Invites");
    auto again = store::CreateCalendar(db(), kOwner, "Invites", "#03a9f4");
    ASSERT_FALSE(again.ok());
    const std::string& msg = again.error().message;
    // The engine's own wording must reach the caller: the first text is SQLite's, the second
    // MariaDB's. Code that recognises duplicates by message depends on it staying intact.
    EXPECT_TRUE(msg.find("UNIQUE constraint failed") != std::string::npos ||
                msg.find("Duplicate entry") != std::string::npos)
        << msg;
}

// Deleting a calendar also clears its events, its shares and the display settings that viewers
// saved for it, so one row is placed in each of those tables first.
TEST_F(CalendarStoreTest, DeletingACalendarLeavesNothingBehind) {
    const int64_t team = calendar(kOwner, "Team");
    event(team, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z");
    ASSERT_TRUE(store::ShareCalendar(db(), team, kViewer, {}).ok());
    ASSERT_TRUE(store::UpdateCalendarDisplaySettings(db(), team, kViewer, "#ef4444", false).ok());
    ASSERT_TRUE(store::DeleteCalendar(db(), team).ok());
    ASSERT_TRUE(store::DeleteCalendar(db(), team).ok());  // gone already: still success
    for (const char* table : {"calendar_events", "calendar_shares", "calendar_display_settings"}) {
        // The table name is joined into the text because a placeholder can bind values but not
        // identifiers. The names come from the fixed list above.
        auto n = db().queryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE calendar_id = ?", team);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(n->int64(0).value_or(-1), 0) << table;
    }
    auto owner = store::GetCalendarOwner(db(), team);
    ASSERT_FALSE(owner.ok());
    // A missing calendar is reported as kNoRows, which lets a caller tell "not there" from a
    // failing database.
    EXPECT_TRUE(owner.error().is(sql::kNoRows));
}

// An update writes the fields in one go and may move the event to another calendar while its id
// stays the same.
TEST_F(CalendarStoreTest, EventsAreEditedAndDeletedById) {
    const int64_t work = calendar(kOwner, "Work");
    const int64_t home = calendar(kOwner, "Home");
    const int64_t id = event(work, "2027-01-15T15:00:00Z", "2027-01-15T16:00:00Z", "draft");
    store::EventFields f;
    // Changing the calendar id is the move itself. The joined calendar name and
    // GetCalendarIDForEvent must both follow it to "Home".
    f.CalendarID = home;
    f.Title = "final";
    f.Description = "";
    f.Location = "Room 1";
    f.IsAllDay = true;
    f.StartAt = at("2027-01-16T00:00:00Z");
    f.EndAt = at("2027-01-17T00:00:00Z");
    ASSERT_TRUE(store::UpdateCalendarEvent(db(), id, f).ok());
    auto events = store::GetCalendarEvents(db(), kOwner, at("2027-01-01T00:00:00Z"), at("2027-01-31T23:59:59Z"));
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].ID, id);
    EXPECT_EQ((*events)[0].Title, "final");
    EXPECT_EQ((*events)[0].CalendarName, "Home");
    EXPECT_EQ((*events)[0].Location, "Room 1");
    EXPECT_TRUE((*events)[0].IsAllDay);
    EXPECT_EQ(store::GetCalendarIDForEvent(db(), id).value_or(0), home);
    ASSERT_TRUE(store::DeleteCalendarEvent(db(), id).ok());
    // As with calendars, deleting an event twice is a success; looking it up afterwards gives
    // kNoRows.
    ASSERT_TRUE(store::DeleteCalendarEvent(db(), id).ok());
    EXPECT_TRUE(store::GetCalendarIDForEvent(db(), id).error().is(sql::kNoRows));
}

// Two of the four count: the event that is still running at 14:00 and the one starting at
// 23:59:59. Unlike the range list, this count accepts events that reach beyond the window on
// either side.
TEST_F(CalendarStoreTest, TodaysCountCoversTheRestOfTheDay) {
    const int64_t own = calendar(kViewer, "Mine");
    event(own, "2027-01-15T09:00:00Z", "2027-01-15T15:00:00Z");  // running at 14:00
    event(own, "2027-01-15T23:59:59Z", "2027-01-16T00:30:00Z");  // starts in the last second
    event(own, "2027-01-15T12:00:00Z", "2027-01-15T13:59:59Z");  // over
    event(own, "2027-01-16T00:00:00Z", "2027-01-16T01:00:00Z");  // tomorrow
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 2);
}

// One event at a time against 14:00 of 2027-01-15, the edges of the window included: an event
// counts when it starts at or before 23:59:59 and ends at or after now, however early it began.
TEST_F(CalendarStoreTest, TodaysCountWindowEdges) {
    const int64_t own = calendar(kViewer, "Mine");
    // The start and the end are tested independently. The event from 16:00 back to 15:00 therefore
    // counts: 16:00 is not after 23:59:59 and 15:00 is not before 14:00.
    struct Case {
        const char *name, *start, *end;
        // Either 0 or 1, because the calendar holds a single event while the count is taken.
        int64_t counted;
    } cases[] = {
        {"ends exactly now", "2027-01-15T13:00:00Z", "2027-01-15T14:00:00Z", 1},
        {"ended a second before now", "2027-01-15T12:00:00Z", "2027-01-15T13:59:59Z", 0},
        {"starts exactly now", "2027-01-15T14:00:00Z", "2027-01-15T15:00:00Z", 1},
        {"starts at the day's last second", "2027-01-15T23:59:59Z", "2027-01-16T00:30:00Z", 1},
        {"starts at midnight after", "2027-01-16T00:00:00Z", "2027-01-16T01:00:00Z", 0},
        {"began last week, ends tomorrow", "2027-01-08T09:00:00Z", "2027-01-16T17:00:00Z", 1},
        {"began last month, ends exactly now", "2026-12-01T00:00:00Z", "2027-01-15T14:00:00Z", 1},
        {"yesterday's all-day, ending at midnight", "2027-01-14T00:00:00Z", "2027-01-15T00:00:00Z", 0},
        {"ends before it starts, both later today", "2027-01-15T16:00:00Z", "2027-01-15T15:00:00Z", 1},
        {"began last month, still running", "2026-12-10T08:00:00Z", "2027-01-20T18:00:00Z", 1},
        {"began last month, ended a second ago", "2026-12-01T00:00:00Z", "2027-01-15T13:59:59Z", 0},
        {"25 hours, begun an hour before yesterday's 14:00", "2027-01-14T13:00:00Z", "2027-01-15T14:00:00Z", 1},
        {"25 hours, starts at the day's last second", "2027-01-15T23:59:59Z", "2027-01-17T00:59:59Z", 1},
        {"25 hours, starts at midnight after", "2027-01-16T00:00:00Z", "2027-01-17T01:00:00Z", 0},
        {"a day exactly, begun yesterday at 14:00", "2027-01-14T14:00:00Z", "2027-01-15T14:00:00Z", 1},
        {"a day exactly, ended a second ago", "2027-01-14T13:59:59Z", "2027-01-15T13:59:59Z", 0},
    };
    // The lengths run from an hour to more than a month, with several at exactly 24 and 25 hours,
    // so a count that looks back over a limited stretch of start times would miss some of them.
    for (const auto& c : cases) {
        const int64_t id = event(own, c.start, c.end, c.name);
        EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), c.counted) << c.name;
        // The event has to be gone before the next case, or it would be counted there too. That is
        // why a failed delete stops the test instead of being noted and passed over.
        ASSERT_TRUE(store::DeleteCalendarEvent(db(), id).ok());
    }
}

// An event's length is kept beside it for the count; an edit that stretches it must move it too.
TEST_F(CalendarStoreTest, TodaysCountFollowsAnEditedSpan) {
    const int64_t own = calendar(kViewer, "Mine");
    // A one-hour event that ended yesterday, so the count starts from 0.
    const int64_t id = event(own, "2027-01-14T09:00:00Z", "2027-01-14T10:00:00Z");
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 0);
    store::EventFields f;
    f.CalendarID = own;
    f.Title = "stretched";
    // The event now lasts 46 days and an hour and is still running at 14:00. If the stored length
    // stayed at one hour, a search relying on it could overlook a start this far back.
    f.StartAt = at("2026-12-01T09:00:00Z");
    f.EndAt = at("2027-01-16T10:00:00Z");
    ASSERT_TRUE(store::UpdateCalendarEvent(db(), id, f).ok());
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 1);
    // The way back matters as well: the event shrinks to one hour later today and must be counted
    // once, not lost and not found twice.
    f.StartAt = at("2027-01-15T15:00:00Z");
    f.EndAt = at("2027-01-15T16:00:00Z");
    ASSERT_TRUE(store::UpdateCalendarEvent(db(), id, f).ok());
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 1);
}

// A store made before events carried their length: applying the schema again adds the column
// and its indexes, and the count holds for the events it already had.
TEST_F(CalendarStoreTest, OlderStoreGainsTheSpanColumnAndItsIndexes) {
    const bool sqlite = !onMariaDB();
    // On SQLite the indexes have to go first, because it refuses to drop a column that an index
    // still uses. MariaDB takes the three changes in one ALTER TABLE.
    const std::vector<std::string> older =
        sqlite
            ? std::vector<std::string>{"DROP INDEX idx_ce_calendar_span_start", "DROP INDEX idx_ce_calendar_span_end",
                                       "ALTER TABLE calendar_events DROP COLUMN long_span"}
            : std::vector<std::string>{
                  "ALTER TABLE calendar_events DROP INDEX idx_ce_calendar_span_start, "
                  "DROP INDEX idx_ce_calendar_span_end, DROP COLUMN long_span"};
    for (const auto& stmt : older) ASSERT_TRUE(db().exec(stmt).ok()) << stmt;
    // MariaDB's STATISTICS view has a row for each column of an index, so the names are counted as
    // distinct there. A failed query yields -1, which matches neither 0 nor 2.
    auto spanIndexes = [&] {
        auto row = db().queryRow(sqlite ? "SELECT COUNT(*) FROM pragma_index_list('calendar_events') "
                                          "WHERE name LIKE 'idx_ce_calendar_span_%'"
                                        : "SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS "
                                          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'calendar_events' "
                                          "AND INDEX_NAME LIKE 'idx_ce_calendar_span_%'");
        EXPECT_TRUE(row.ok());
        return row ? row->int64(0).value_or(-1) : -1;
    };
    // Confirms that the older layout is really in place; otherwise the later check for 2 would
    // prove nothing about the upgrade.
    ASSERT_EQ(spanIndexes(), 0);
    const int64_t own = calendar(kViewer, "Mine");
    // These events are stored while the column is absent, so the upgrade itself has to make their
    // lengths available to the count. It also means that creating an event must not name the
    // column.
    event(own, "2026-12-10T08:00:00Z", "2027-01-20T18:00:00Z");  // began last month, running
    event(own, "2027-01-15T13:00:00Z", "2027-01-15T15:00:00Z");  // running
    event(own, "2026-12-01T00:00:00Z", "2027-01-15T13:59:59Z");  // over

    // Applying the schema to an existing store must add what is missing and keep the rows already
    // there.
    ASSERT_TRUE(sql::ApplySchema(db()).ok());
    EXPECT_EQ(spanIndexes(), 2);
    // Two of the three old events count: the long one and the one from 13:00 to 15:00. The third
    // ended at 13:59:59, a second too early.
    EXPECT_EQ(today(kViewer, "2027-01-15T14:00:00Z"), 2);
    // The schema is applied at each start, so a repeat must neither fail on the existing column
    // nor add further indexes.
    EXPECT_TRUE(sql::ApplySchema(db()).ok()) << "a second start finds everything in place";
    EXPECT_EQ(spanIndexes(), 2);
}

// Three accounts exist and the one asking is left out, which leaves two.
TEST_F(CalendarStoreTest, SharableUsersAreEveryoneElseByName) {
    auto users = store::GetSharableUsers(db(), kOwner);
    ASSERT_TRUE(users.ok());
    ASSERT_EQ(users->size(), 2u);
    // An empty display name sorts before a present one and stays empty.
    EXPECT_EQ((*users)[0].Email, kViewer);
    EXPECT_EQ((*users)[0].DisplayName, "");
    EXPECT_EQ((*users)[1].DisplayName, "Anna Other");
    // The keys of this record are capitalised in the reply, unlike the lower-case ones of a
    // calendar, and readers of the reply depend on that spelling.
    EXPECT_EQ(web::toJSON((*users)[1]).dump(), R"({"Email":"olga@example.test","DisplayName":"Anna Other"})");
}

}  // namespace
}  // namespace qv::storetest::calendar_tests
