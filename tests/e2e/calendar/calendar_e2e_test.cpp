// The calendar page in headless Chromium against the real executable in its core mode, two
// fresh Dovecot accounts signed in: A shares a calendar with B, each sees the other's new events
// live, B is refused once A takes the right to add away, and an edit changes the event in place.
// The store then holds what the pages did.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "e2e/support/core_browser.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"

namespace calendar_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class CalendarBrowser : public qv::e2etest::CoreBrowser {
protected:
    CalendarBrowser() : CoreBrowser("cala"), other(qv::testing::freshMailUser("calb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }
    // Events of A's own calendar around today, so the views have something to show.
    void seed(qv::sql::Pool& db) {
        auto personal = store::CreateCalendar(db, user.address, "Personal", "#8b5cf6");
        ASSERT_TRUE(personal.ok()) << personal.error().message;
        const qv::Time today = qv::calendar::StartOfDay(qv::SystemClock::instance().now(), qv::config::LocalZone());
        struct Seed {
            const char* title;
            int dayOffset, startHour, hours;
            bool allDay;
        } seeds[] = {{"Design review", 0, 9, 1, false}, {"Lunch with Sam", 0, 12, 1, false},
                     {"Gym", 1, 7, 1, false},           {"Quarterly planning", -1, 13, 3, false},
                     {"Team offsite", 2, 0, 24, true},  {"Dentist", -2, 16, 1, false}};
        for (const auto& s : seeds) {
            store::EventFields f;
            f.CalendarID = *personal;
            f.Title = s.title;
            f.IsAllDay = s.allDay;
            f.StartAt = today + std::chrono::hours(24 * s.dayOffset + s.startHour);
            f.EndAt = f.StartAt + std::chrono::hours(s.hours);
            ASSERT_TRUE(store::CreateCalendarEvent(db, f, user.address).ok());
        }
    }

    qv::testing::MailUser other;
};

TEST_F(CalendarBrowser, SharedCalendarLiveBetweenTwoAccounts) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    seed(*db);

    EXPECT_EQ(runPhase("calendar", *info, vars()), 0) << "core log:\n" << coreLog();

    auto cals = store::GetCalendars(*db, other.address);
    ASSERT_TRUE(cals.ok());
    ASSERT_EQ(cals->size(), 1u);
    EXPECT_EQ((*cals)[0].Name, "Work");
    EXPECT_EQ((*cals)[0].OwnerEmail, user.address);
    auto share = store::GetCalendarShare(*db, (*cals)[0].ID, other.address);
    ASSERT_TRUE(share.ok() && *share);
    EXPECT_TRUE((*share)->CanRead);
    EXPECT_FALSE((*share)->CanCreate);  // taken away before B's refused attempt
    const qv::calendar::Range around{qv::SystemClock::instance().now() - std::chrono::hours(24 * 40),
                                     qv::SystemClock::instance().now() + std::chrono::hours(24 * 40)};
    auto events = store::GetCalendarEvents(*db, other.address, around.from, around.to);
    ASSERT_TRUE(events.ok());
    std::vector<std::string> titles;
    for (const auto& e : *events) titles.push_back(e.Title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Bob's slot", "Roadmap sync (moved)"}));

    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

// A new account's first event: "Add Event" asks for a calendar first and then opens the event
// dialog by itself; the event saved there is in the store under that calendar.
TEST_F(CalendarBrowser, FirstEventOnANewAccount) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    EXPECT_EQ(runPhase("first-event", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto cals = store::GetCalendars(*db, user.address);
    ASSERT_TRUE(cals.ok());
    ASSERT_EQ(cals->size(), 1u);
    EXPECT_EQ((*cals)[0].Name, "Home");
    const qv::Time now = qv::SystemClock::instance().now();
    auto events =
        store::GetCalendarEvents(*db, user.address, now - std::chrono::hours(48), now + std::chrono::hours(48));
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].Title, "Dinner with Ann");
    EXPECT_EQ((*events)[0].CalendarID, (*cals)[0].ID);
    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace calendar_e2e_test
