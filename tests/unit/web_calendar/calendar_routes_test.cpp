// The calendar routes behind their real guards, on the store of this run (SQLite, or MariaDB
// when registered by qv_test_on_mariadb): event times read in the display zone, the rights of
// sharees and what is announced, the method and path rules, and the API-key feed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "auth/api_keys.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "config/zone.hpp"
#include "http/router.hpp"
#include "store/accounts.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "unit/store/engine_store.hpp"
#include "web/auth_routes.hpp"
#include "web/calendar/calendar_routes.hpp"

namespace qv::web::calendar_routes_test {
namespace {

// Both accounts are created by SetUp. In the tests here Alice owns the calendars, while Bob is the
// sharee or the outsider.
constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBob = "bob@example.test";

// One call of the broadcast hook: who was told and with what payload. The event type is not kept,
// because the hook in SetUp already checks it against the one expected name.
struct Sent {
    std::string email;
    nlohmann::json data;
};

// Fixture that puts the calendar routes and their guards on a router in memory. A test sends
// requests with call() and then looks at three things: the response, the rows in the store and the
// recorded announcements. Each test gets a fresh fixture object, so nothing recorded in `sent`
// carries over to the next.
class CalendarRoutesTest : public storetest::EngineStoreTest {
protected:
    std::shared_ptr<config::Config> cfg = authtest::testConfig();
    // The handler, the feed, the guards and the session tokens share this one clock, so tokens are
    // made and checked at the same time. Its date also makes March 2026 the current month for
    // requests that name no range.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*parseRFC3339("2026-03-05T10:00:00Z"));
    http::Router router;
    // Announcements in the order they were made. Tests clear it just before the step they want to
    // count.
    std::vector<Sent> sent;
    std::string alice, bob;

    // The order matters: accounts first, then their tokens, then the dependencies, which are moved
    // into the handler and can't be filled in afterwards. A failed ASSERT in here keeps the test
    // body from running.
    void SetUp() override {
        for (const char* who : {kAlice, kBob}) ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
        alice = signIn(kAlice);
        bob = signIn(kBob);
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        CalendarDeps deps;
        deps.store = handle();
        deps.shell = *shell;
        deps.shellDeps.store = handle();
        // The hook keeps a bare pointer to the fixture. That holds because requests reach the
        // handler only through the router, which belongs to the same fixture.
        deps.broadcast = [this](std::string_view email, std::string_view type, const nlohmann::json& data) {
            EXPECT_EQ(type, "calendar_event_changed");
            sent.push_back({std::string(email), data});
        };
        // Resolved as the server resolves DISPLAY_TZ (also where the zone files are hidden).
        deps.displayZone = &config::resolveDisplayZone(config::mapEnv({{"DISPLAY_TZ", "Europe/Berlin"}}));
        // Had the name resolved to another zone, the expected times below would be off for a
        // reason that is hard to see, so this stops the test first.
        ASSERT_EQ(deps.displayZone->name(), "Europe/Berlin");
        // Deliberately not the display zone: on the winter dates used here Berlin is one hour
        // ahead of UTC, so a time read in the wrong one of the two comes out an hour off.
        deps.localZone = &config::UTCZone();
        deps.clock = clock;
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        // A successful lookup that finds no delegation, so each caller acts for their own account
        // in these tests.
        env.delegations = [](const std::string&, const std::string&) -> Result<std::optional<std::string>> {
            return std::optional<std::string>();
        };
        auto rows = calendarRoutes(std::make_shared<const CalendarHandler>(std::move(deps)),
                                   std::make_shared<const PublicCalendarAPI>(handle(), clock, &config::UTCZone()));
        // A registration error ends SetUp here, so later status checks never run against a
        // half-filled router.
        ASSERT_TRUE(registerRoutes(router, std::move(rows), authGuards(env), TestRoutes::Skip).ok());
    }

    std::string signIn(const std::string& email) { return authtest::recordedWebToken(db(), email, *cfg, *clock); }

    // Sends one request through the router and returns the finished response. An empty token sends
    // no cookie at all, which is how the tests play a signed-out caller or one that holds only an
    // API key.
    http::ResponseWriter call(const std::string& token, std::string method, std::string_view target,
                              std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        if (!token.empty()) r.headers.add("Cookie", "authToken=" + token);
        for (auto& [k, v] : headers) r.headers.add(k, v);
        // A request without a body carries no Content-Type either, so GETs and the deletes by
        // query id go out bare.
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value here instead of
    // throwing out of the parser.
    static nlohmann::json parsed(const http::ResponseWriter& w) {
        return nlohmann::json::parse(w.body(), nullptr, false);
    }

    // Creates through the route, not the store, and returns the new id, or 0 when the answer has
    // none. It uses EXPECT because gtest's ASSERT macros can't be used in a function that returns
    // a value.
    int64_t createCalendar(const std::string& token, const std::string& name) {
        auto w = call(token, "POST", "/calendar/create", nlohmann::json{{"name", name}}.dump());
        EXPECT_EQ(w.status(), 200) << w.body();
        return parsed(w).value("id", int64_t{0});
    }
    // Always acts as Alice and always grants reading. All four rights are sent each time, so one
    // left at its default is sent as an explicit false. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    void share(int64_t cal, const char* with, bool create, bool update = false, bool remove = false) {
        auto w = call(alice, "POST", "/calendar/share",
                      nlohmann::json{{"calendar_id", cal},
                                     {"shared_with", with},
                                     {"can_read", true},
                                     {"can_create", create},
                                     {"can_update", update},
                                     {"can_delete", remove}}
                          .dump());
        ASSERT_EQ(w.status(), 200) << w.body();
    }
    // `fields` is taken by value, so the calendar id goes into a copy and a test can send the same
    // JSON again.
    http::ResponseWriter createEvent(const std::string& token, int64_t cal, nlohmann::json fields) {
        fields["calendar_id"] = cal;
        return call(token, "POST", "/calendar/create-event", fields.dump());
    }
    // Asks the store directly, so a test sees what was really saved and not what a route says
    // about it. The span from 2000 to 2037 covers the dates used here, and `viewer` picks whose
    // view of the events is returned.
    std::vector<store::CalendarEvent> storedEvents(const char* viewer = kAlice) {
        auto e = store::GetCalendarEvents(db(), viewer, *parseRFC3339("2000-01-01T00:00:00Z"),
                                          *parseRFC3339("2037-12-31T00:00:00Z"));
        EXPECT_TRUE(e.ok());
        return e.value_or(std::vector<store::CalendarEvent>{});
    }
};

// Registered again inside a mount namespace that hides the zone files (QV_ZONE_FILES_HIDDEN=1):
// this checks that the hiding worked, so the cases beside it really ran on the built-in copy.
TEST(ZoneFiles, HiddenWhenAskedFor) {
    const char* hidden = std::getenv("QV_ZONE_FILES_HIDDEN");
    // An ordinary run skips this test; only the exact value 1 turns it on.
    if (!hidden || std::string_view(hidden) != "1") GTEST_SKIP() << "zone files not hidden in this run";
    std::error_code ec;
    // A missing directory counts as hidden too: is_empty then returns false but sets `ec`, and the
    // second half of the condition accepts that.
    EXPECT_TRUE(std::filesystem::is_empty("/usr/share/zoneinfo", ec) || ec);
    EXPECT_EQ(config::DisplayTZ(), nullptr);  // the zone-file lookup has nothing to offer
    EXPECT_EQ(config::resolveDisplayZone(config::mapEnv({{"DISPLAY_TZ", "Europe/Berlin"}})).name(), "Europe/Berlin");
}

// Berlin is at UTC+1 on these dates, so 09:00 is stored as 08:00Z. Without an end, a timed event
// lasts one hour, and an all-day event runs from local midnight to the next: 5 March becomes
// 23:00Z on the 4th to 23:00Z on the 5th.
TEST_F(CalendarRoutesTest, EventTimesAreReadInTheDisplayZone) {
    const int64_t work = createCalendar(alice, "Work");
    // For a refused case `start` holds the error text and `end` is not looked at. The last case
    // has a number as its title and no start time, and the wrong type is what gets reported.
    struct Case {
        nlohmann::json fields;
        int status;
        const char *start, *end;  // or the error text
    } cases[] = {
        {{{"title", "Stand-up"}, {"start_at", "2026-03-05T09:00"}},
         200,
         "2026-03-05T08:00:00Z",
         "2026-03-05T09:00:00Z"},
        {{{"title", "Offsite"}, {"start_at", "2026-03-05"}, {"is_all_day", true}},
         200,
         "2026-03-04T23:00:00Z",
         "2026-03-05T23:00:00Z"},
        {{{"title", "Review"}, {"start_at", "2026-03-05 14:00:00"}, {"end_at", "2026-03-05T15:30"}},
         200,
         "2026-03-05T13:00:00Z",
         "2026-03-05T14:30:00Z"},
        {{{"title", "No start"}, {"start_at", ""}}, 400, R"({"error":"Invalid start time"})", ""},
        {{{"title", "Bad start"}, {"start_at", "next week"}}, 400, R"({"error":"Invalid start time"})", ""},
        {{{"title", ""}, {"start_at", "2026-03-05T09:00"}}, 400, R"({"error":"Title required"})", ""},
        {{{"title", 7}}, 400, R"({"error":"Invalid request"})", ""},
    };
    // The cases share one calendar, so events pile up as the loop runs and each has to be found by
    // its own id.
    for (const auto& c : cases) {
        auto w = createEvent(alice, work, c.fields);
        ASSERT_EQ(w.status(), c.status) << c.fields.dump() << " " << w.body();
        if (c.status != 200) {
            // Error bodies end in a newline, which the table leaves out.
            EXPECT_EQ(w.body(), std::string(c.start) + "\n");
            continue;
        }
        const int64_t id = parsed(w).value("id", int64_t{0});
        // Without this flag a missing event would pass unnoticed, because the time checks inside
        // the loop would simply not run.
        bool found = false;
        for (const auto& e : storedEvents()) {
            if (e.ID != id) continue;
            found = true;
            EXPECT_EQ(formatRFC3339(e.StartAt), c.start) << c.fields.dump();
            EXPECT_EQ(formatRFC3339(e.EndAt), c.end) << c.fields.dump();
        }
        EXPECT_TRUE(found) << c.fields.dump();
    }
}

// One calendar and one sharee go through the whole life of an event. Each step relies on the state
// left by the one before, so the order can't be changed freely.
TEST_F(CalendarRoutesTest, SharedCalendarsFollowTheSharesRights) {
    const int64_t work = createCalendar(alice, "Work");
    // Grants reading only, so Bob's attempt to create must fail although he can see the calendar.
    share(work, kBob, false);
    const nlohmann::json ev{{"title", "Bob's"}, {"start_at", "2026-03-06T09:00"}};

    auto refused = createEvent(bob, work, ev);
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(refused.body(), "{\"error\":\"Not authorized\"}\n");
    // A refusal must leave no trace: nobody is told and no row is written.
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(storedEvents().empty());

    share(work, kBob, true);  // again: the rights change in place
    auto created = createEvent(bob, work, ev);
    ASSERT_EQ(created.status(), 200) << created.body();
    // Bob made the event himself and is still told, so the announcement goes to both people on the
    // calendar and not just to the other one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].email, kAlice);  // the owner first
    EXPECT_EQ(sent[1].email, kBob);
    // The payload is compared whole: it names the calendar and the action and carries no details
    // of the event.
    EXPECT_EQ(sent[0].data, (nlohmann::json{{"calendar_id", work}, {"action", "create"}}));
    const int64_t id = parsed(created).value("id", int64_t{0});

    // Editing changes the event in place; without can_update a sharee may not.
    nlohmann::json edit{{"id", id}, {"calendar_id", work}, {"title", "Moved"}, {"start_at", "2026-03-06T11:00"}};
    // The second share added can_create only, so Bob may add events but not change them, not even
    // the one he created.
    EXPECT_EQ(call(bob, "POST", "/calendar/update-event", edit.dump()).status(), 403);
    sent.clear();
    auto updated = call(alice, "POST", "/calendar/update-event", edit.dump());
    ASSERT_EQ(updated.status(), 200) << updated.body();
    // Read as Bob, so this also shows that the owner's edit reaches the sharee. A single event
    // with the same id means the row was changed and not replaced or doubled.
    auto events = storedEvents(kBob);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ID, id);
    EXPECT_EQ(events[0].Title, "Moved");
    // 11:00 in Berlin is 10:00Z, so an edit reads times in the display zone just as a create does.
    EXPECT_EQ(formatRFC3339(events[0].StartAt), "2026-03-06T10:00:00Z");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data["action"], "update");

    // Deleting needs can_delete; an id that is gone already is success and announces nothing.
    EXPECT_EQ(call(bob, "POST", "/calendar/delete-event?id=" + std::to_string(id)).status(), 403);
    // Cleared so that the count below belongs to the delete alone and not to the update before it.
    sent.clear();
    EXPECT_EQ(call(alice, "POST", "/calendar/delete-event?id=" + std::to_string(id)).body(), "{\"success\":true}\n");
    EXPECT_EQ(sent.size(), 2u);
    sent.clear();
    EXPECT_EQ(call(alice, "POST", "/calendar/delete-event?id=" + std::to_string(id)).status(), 200);
    EXPECT_TRUE(sent.empty());
    // Text that is no number is told apart from a number that matches nothing: the first is an
    // error, the second was a success just above.
    EXPECT_EQ(call(alice, "POST", "/calendar/delete-event?id=x").body(), "{\"error\":\"Invalid ID\"}\n");

    // A sharee may leave; only the owner removes others.
    EXPECT_EQ(
        call(bob, "POST", "/calendar/unshare", nlohmann::json{{"calendar_id", work}, {"shared_with", kAlice}}.dump())
            .status(),
        403);
    // The same request as before, except that Bob now names himself. He was the only sharee, so no
    // share is left afterwards.
    EXPECT_EQ(
        call(bob, "POST", "/calendar/unshare", nlohmann::json{{"calendar_id", work}, {"shared_with", kBob}}.dump())
            .status(),
        200);
    EXPECT_TRUE(store::GetCalendarShares(db(), work)->empty());
}

// Works on Alice's calendars throughout and deletes the first one at the very end, since the
// checks before that need it to exist.
TEST_F(CalendarRoutesTest, CalendarNamesColoursMethodsAndPaths) {
    const int64_t work = createCalendar(alice, "Work");
    // The name is taken by the calendar made just above, which gives a conflict, and the message
    // repeats the name in quotes.
    auto dup = call(alice, "POST", "/calendar/create", R"({"name":"Work"})");
    EXPECT_EQ(dup.status(), 409);
    EXPECT_EQ(parsed(dup)["error"], "You already have a calendar named \"Work\"");

    // Upper-case hex digits are accepted, and so is an empty colour. Five digits or a colour word
    // are refused.
    struct Colour {
        const char* color;
        int status;
    } colours[] = {{"#3B82F6", 200}, {"#3b82f", 400}, {"blue", 400}, {"", 200}};
    // Numbers the calendars C1, C2 and so on, so that a duplicate name can't answer 409 in place
    // of the colour check.
    int n = 0;
    for (const auto& c : colours) {
        auto w = call(alice, "POST", "/calendar/create",
                      nlohmann::json{{"name", "C" + std::to_string(++n)}, {"color", c.color}}.dump());
        EXPECT_EQ(w.status(), c.status) << c.color << " " << w.body();
        if (c.status == 400) {
            EXPECT_EQ(w.body(), "{\"error\":\"Invalid color\"}\n");
        }
    }
    // The colour override follows the same rule as the colour of a new calendar: a word is
    // refused, an empty text is accepted.
    auto settings = [&](const char* color) {
        return call(alice, "POST", "/calendar/update-settings",
                    nlohmann::json{{"calendar_id", work}, {"color_override", color}}.dump());
    };
    EXPECT_EQ(settings("blue").status(), 400);
    EXPECT_EQ(settings("").status(), 200);

    // Every route that changes data refuses GET, and nothing changes.
    for (const char* path :
         {"/calendar/delete?id=", "/calendar/delete-event?id=", "/calendar/create", "/calendar/create-event",
          "/calendar/update-event", "/calendar/share", "/calendar/unshare", "/calendar/update-settings"}) {
        // The paths that end in an equals sign get the id of a real calendar. A GET that slipped
        // through to /calendar/delete would therefore really delete it, which the owner lookup
        // after the loop would notice.
        auto w = call(alice, "GET", std::string(path) + (std::string(path).back() == '=' ? std::to_string(work) : ""));
        EXPECT_EQ(w.status(), 405) << path;
        EXPECT_EQ(w.header().get("Allow"), "POST") << path;
        EXPECT_EQ(w.body(), "{\"error\":\"Method not allowed\"}\n") << path;
    }
    EXPECT_TRUE(store::GetCalendarOwner(db(), work).ok());

    // The reads take any method; any other path below /calendar/ is not found, once signed in.
    auto listed = call(alice, "DELETE", "/calendar/list");
    EXPECT_EQ(listed.status(), 200);
    // The body has to be the same as for GET, so the method makes no difference to what is read.
    EXPECT_EQ(listed.body(), call(alice, "GET", "/calendar/list").body());
    EXPECT_EQ(call(alice, "POST", "/calendar/sharable-users").status(), 200);
    // A trailing slash or an extra segment is enough to miss a route. The guard comes before the
    // 404, so a signed-out caller is sent to the login page and doesn't learn which paths exist.
    for (const char* path : {"/calendar/unknown", "/calendar/events/", "/calendar/list/x", "/calendar/"}) {
        auto w = call(alice, "GET", path);
        EXPECT_EQ(w.status(), 404) << path;
        EXPECT_EQ(w.body(), "404 page not found\n") << path;
        auto signedOut = call("", "GET", path);
        EXPECT_EQ(signedOut.status(), 303) << path;
        // Twelve characters is the length of the expected prefix; what follows it is left open.
        EXPECT_EQ(signedOut.header().get("Location").substr(0, 12), "/login?next=") << path;
    }
    // Bob has no share in this test and is refused. Alice's delete then succeeds, which also shows
    // that his attempt left the calendar in place.
    EXPECT_EQ(call(bob, "POST", "/calendar/delete?id=" + std::to_string(work)).status(), 403);
    EXPECT_EQ(call(alice, "POST", "/calendar/delete?id=" + std::to_string(work)).body(), "{\"success\":true}\n");
}

// Display settings are kept only for a calendar the caller may read: anyone else's calendar
// answers exactly as an id that does not exist, and nothing is stored for it.
TEST_F(CalendarRoutesTest, SettingsOfACalendarTheCallerCannotReadAreNotFound) {
    const int64_t own = createCalendar(alice, "Private");
    const int64_t shared = createCalendar(alice, "Team");
    const int64_t createOnly = createCalendar(alice, "Inbox drops");
    share(shared, kBob, false);
    // Sent by hand because share() always grants reading, and this case needs a share that allows
    // creating without it.
    ASSERT_EQ(call(alice, "POST", "/calendar/share",
                   nlohmann::json{{"calendar_id", createOnly}, {"shared_with", kBob}, {"can_create", true}}.dump())
                  .status(),
              200);
    // Counts the settings rows for one calendar and one viewer. A failed query gives -1, which
    // matches neither of the expected counts.
    auto rows = [&](int64_t cal, const char* viewer) {
        auto row = db().queryRow(
            "SELECT COUNT(*) FROM calendar_display_settings WHERE calendar_id = ? AND user_email = ?", cal, viewer);
        return row ? row->int64(0).value_or(-1) : -1;
    };
    // `token` points at a fixture member that SetUp has filled. The unknown id is placed 1000
    // above a real one, well past the three calendars made here.
    struct Case {
        const char* name;
        const std::string* token;
        const char* viewer;
        int64_t calendar;
        int status;
    } cases[] = {
        {"another's unshared calendar", &bob, kBob, own, 404},
        {"an unknown id", &bob, kBob, own + 1000, 404},
        {"a share without the read right", &bob, kBob, createOnly, 404},
        {"a share with the read right", &bob, kBob, shared, 200},
        {"the owner's own", &alice, kAlice, own, 200},
    };
    for (const auto& c : cases) {
        auto w = call(
            *c.token, "POST", "/calendar/update-settings",
            nlohmann::json{{"calendar_id", c.calendar}, {"color_override", "#112233"}, {"is_enabled", false}}.dump());
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        // No pair of calendar and viewer appears twice in the table, so a row found here was
        // written by this very request.
        EXPECT_EQ(rows(c.calendar, c.viewer), c.status == 200 ? 1 : 0) << c.name;
        if (c.status != 404) continue;
        EXPECT_EQ(w.body(), "{\"error\":\"Calendar not found\"}\n") << c.name;
        // Compares with a second request for an absent id, so the header can't give away that a
        // calendar exists but is closed to the caller.
        EXPECT_EQ(
            w.header().get("Content-Type"),
            call(bob, "POST", "/calendar/update-settings", R"({"calendar_id":987654})").header().get("Content-Type"))
            << c.name;
    }
}

// The first event starts at 23:30 in Berlin, which is 22:30Z on 28 February. That puts it close to
// the month's end, where a range read in the wrong zone gives a different answer.
TEST_F(CalendarRoutesTest, EventsRequestsTakeTheirRange) {
    const int64_t work = createCalendar(alice, "Work");
    ASSERT_EQ(createEvent(alice, work, {{"title", "Feb"}, {"start_at", "2026-02-28 23:30:00"}}).status(), 200);
    ASSERT_EQ(createEvent(alice, work, {{"title", "Mar"}, {"start_at", "2026-03-10T10:00"}}).status(), 200);
    // Month 14 of 2025 rolls over to February 2026. Midnight on 1 March at +02:00 is 22:00Z the
    // day before, so the 22:30Z event is included; its plus sign is written %2B because a bare one
    // in a query means a space. The end at 22:59:59 without a zone is Berlin time, or 21:59:59Z,
    // and so stops short of that event.
    struct Case {
        const char* query;
        std::vector<std::string> titles;
    } cases[] = {
        {"year=2026&month=2", {"Feb"}},
        {"year=2026&month=3", {"Mar"}},
        {"year=2025&month=14", {"Feb"}},
        {"start=2026-02-01T00:00:00Z", {"Mar"}},  // no end: this month (March)
        {"start=2026-03-01T00:00:00%2B02:00&end=2026-03-31T23:59:59Z", {"Feb", "Mar"}},
        {"start=2026-02-01%2000:00:00&end=2026-02-28%2022:59:59", {}},
        {"", {"Mar"}},
    };
    for (const auto& c : cases) {
        auto w = call(alice, "GET", std::string("/calendar/events?") + c.query);
        ASSERT_EQ(w.status(), 200) << c.query;
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
        auto j = parsed(w);
        std::vector<std::string> titles;
        // No events may come back as null instead of an empty array. Both count as no titles, and
        // anything else fails.
        if (j["events"].is_array())
            for (const auto& e : j["events"]) titles.push_back(e["title"]);
        else EXPECT_TRUE(j["events"].is_null()) << c.query;
        EXPECT_EQ(titles, c.titles) << c.query;
        // The calendar is listed whether or not the range holds any of its events.
        EXPECT_EQ(j["calendars"].size(), 1u);
    }
    // For someone who can see nothing, this route answers null for both lists, while
    // /calendar/list gives an empty array. Clients have to cope with both forms.
    auto bobs = parsed(call(bob, "GET", "/calendar/events?year=2026&month=3"));
    EXPECT_TRUE(bobs["events"].is_null());
    EXPECT_TRUE(bobs["calendars"].is_null());
    EXPECT_EQ(call(bob, "GET", "/calendar/list").body(), "{\"calendars\":[]}\n");
}

// The feed is used without a session: the key alone decides whose events are returned. The two
// events lie on either side of the range's start at 22:00Z, one at 22:30Z and the other at 21:30Z.
TEST_F(CalendarRoutesTest, TheFeedAnswersForTheKeysAccount) {
    const int64_t work = createCalendar(alice, "Work");
    ASSERT_EQ(createEvent(alice, work, {{"title", "Late Feb"}, {"start_at", "2026-02-28 23:30:00"}}).status(), 200);
    ASSERT_EQ(createEvent(alice, work, {{"title", "Too early"}, {"start_at", "2026-02-28 22:30:00"}}).status(), 200);
    auto key = auth::CreateAPIKey(db(), kAlice, "script");
    ASSERT_TRUE(key.ok()) << key.error().message;
    const std::string range = "/api/v1/calendar/events?start=2026-03-01T00:00:00%2B02:00&end=2026-03-31T23:59:59Z";
    // The same key is accepted in either header and has to give the same answer.
    for (auto header : {std::pair<std::string, std::string>{"X-API-Key", key->key},
                        std::pair<std::string, std::string>{"Authorization", "Bearer " + key->key}}) {
        // The empty token means no cookie is sent, so nothing but the key can identify Alice.
        auto w = call("", "GET", range, {}, {header});
        ASSERT_EQ(w.status(), 200) << header.first << " " << w.body();
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
        auto j = parsed(w);
        ASSERT_EQ(j["events"].size(), 1u) << w.body();
        EXPECT_EQ(j["events"][0]["title"], "Late Feb");
        EXPECT_EQ(j["events"][0]["start_at"], "2026-02-28T22:30:00Z");  // 23:30 in Berlin
        EXPECT_EQ(j["calendars"][0]["name"], "Work");
    }
    // Fifteen characters reach just past the first field, which pins both the null and its place
    // at the front of the body.
    auto none = call("", "GET", "/api/v1/calendar/events?year=2026&month=5", {}, {{"X-API-Key", key->key}});
    EXPECT_EQ(none.body().substr(0, 15), "{\"events\":null,");

    auto missing = call("", "GET", range);
    EXPECT_EQ(missing.status(), 401);
    EXPECT_EQ(parsed(missing)["error"], "API key required. Use Authorization: Bearer <key> or X-API-Key: <key>");
    // The key worked moments ago, so the refusal below shows that revoking takes effect on the
    // very next request.
    ASSERT_TRUE(auth::RevokeAPIKey(db(), kAlice, key->record.ID).ok());
    auto revoked = call("", "GET", range, {}, {{"X-API-Key", key->key}});
    EXPECT_EQ(revoked.status(), 401);
    // This body has no newline at its end, unlike the errors of the calendar routes above.
    EXPECT_EQ(revoked.body(), "{\"error\":\"Invalid or revoked API key\"}");
}

// Every row has its handler: a handler object that was never built stops registration rather
// than leaving its paths to answer 404.
TEST(CalendarRows, AMissingHandlerObjectStopsRegistration) {
    auto clock = std::make_shared<FakeClock>(*parseRFC3339("2026-03-05T10:00:00Z"));
    // The feed gets no store, which does no harm here because the test serves no request.
    auto feed = std::make_shared<const PublicCalendarAPI>(nullptr, clock, &config::UTCZone());
    auto rows = calendarRoutes(nullptr, feed);
    // Adding or removing a route changes this number, so a new row can't slip past the check
    // below.
    ASSERT_EQ(rows.size(), 15u);
    // Just two rows are bound without the calendar handler: the catch-all below /calendar/ and the
    // feed, which has an object of its own.
    for (const auto& row : rows)
        EXPECT_EQ(static_cast<bool>(row.handler),
                  row.pattern == "/calendar/" || row.pattern == "/api/v1/calendar/events")
            << row.pattern;
    http::Router router;
    // The guard factories are empty as well, yet the error has to name the missing handler of the
    // /calendar row.
    Status st = registerRoutes(router, std::move(rows), GuardFactories{}, TestRoutes::Skip);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "routes: /calendar: no handler bound");
}

}  // namespace
}  // namespace qv::web::calendar_routes_test
