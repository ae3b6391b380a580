// Every calendar and contacts route behind its real guard and the stored delegations, on the
// store of this run (SQLite, or MariaDB when registered by qv_test_on_mariadb), asked for Ann's
// account by Ann herself, by a delegate with read, by one with read and edit, and by a colleague
// she never delegated to: who sees Ann's data, whose changes land in her book and calendar, and
// that every refusal answers with the delegation text and leaves the whole store as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "config/zone.hpp"
#include "http/router.hpp"
#include "store/accounts.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/contacts.hpp"
#include "store/delegations.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "unit/store/engine_store.hpp"
#include "web/auth_routes.hpp"
#include "web/calendar/calendar_routes.hpp"
#include "web/contacts_handlers.hpp"
#include "web/shell_lookups.hpp"

namespace qv::web::delegated_routes_test {
namespace {

constexpr const char* kAnn = "ann@example.test";       // the account every request names
constexpr const char* kReader = "rey@example.test";    // delegate with read
constexpr const char* kEditor = "eli@example.test";    // delegate with read and edit
constexpr const char* kStranger = "sam@example.test";  // no delegation
// Sends no requests herself. Her share gives the shares list an address to show and the unshare
// route something to remove.
constexpr const char* kSharee = "zoe@example.test";    // holds a share of Ann's calendar
// Compared with the whole body, so it matters that this text has no newline at the end, unlike the
// errors the handlers write themselves.
constexpr const char* kEditRefusal = R"({"error":"delegation does not grant permission: edit"})";

// The part a request is sent in. who() turns it into an account and callerName() into the text
// shown when a check fails.
enum class Caller { Owner, Read, Edit, None };
const char* callerName(Caller c) {
    switch (c) {
        case Caller::Owner:
            return "owner";
        case Caller::Read:
            return "delegate read";
        case Caller::Edit:
            return "delegate edit";
        case Caller::None:
            return "no delegation";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new caller is added without a name.
    return "";
}

// Ann's seeded rows, made afresh before every request.
struct Seed {
    // Zero stands for a row that could not be created; seed() checks that none is left. The ids
    // belong to one seeding only, so the route tables take them through functions instead of
    // storing them.
    int64_t work = 0, spare = 0, event = 0, friendContact = 0, oldContact = 0, family = 0, spareLabel = 0;
};

// Fixture that puts the calendar and contacts routes on one router. The usual round is seed(),
// snapshot(), call(), and then either a check that the change landed or a second snapshot to show
// that nothing moved.
class DelegatedRoutesTest : public storetest::EngineStoreTest {
protected:
    std::shared_ptr<config::Config> cfg = authtest::testConfig();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*parseRFC3339("2026-03-05T10:00:00Z"));
    http::Router router;
    // Session token by account address, filled in SetUp before any request is sent.
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        for (const char* who : {kAnn, kReader, kEditor, kStranger, kSharee}) {
            ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
            tokens[who] = signIn(who);
        }
        // The rights are stored as a JSON array in text form. The stranger and the sharee get no
        // delegation, so the lookup finds nothing for them.
        ASSERT_TRUE(store::CreateDelegation(db(), kAnn, kReader, R"(["read"])").ok());
        ASSERT_TRUE(store::CreateDelegation(db(), kAnn, kEditor, R"(["read","edit"])").ok());

        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        ShellDeps shellDeps;
        shellDeps.store = handle();
        // No broadcast hook is set here, and the changes below are still expected to answer 200.
        CalendarDeps cal;
        cal.store = handle();
        cal.shell = *shell;
        cal.shellDeps = shellDeps;
        // Both zones are UTC because no test here compares stored times.
        cal.displayZone = &config::UTCZone();
        cal.localZone = &config::UTCZone();
        cal.clock = clock;
        auto rows = calendarRoutes(std::make_shared<const CalendarHandler>(std::move(cal)),
                                   std::make_shared<const PublicCalendarAPI>(handle(), clock, &config::UTCZone()));
        // The contacts rows join the calendar rows in one list, so a single registration puts both
        // groups behind the same set of guards.
        for (auto& row :
             contactsRoutes(std::make_shared<const ContactsHandler>(ContactsDeps{handle(), *shell, shellDeps})))
            rows.push_back(std::move(row));
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        // Reads the delegations just written to the store, so the answers below depend on the
        // stored rights and not on a stub.
        env.delegations = storeDelegationLookup(handle());
        ASSERT_TRUE(registerRoutes(router, std::move(rows), authGuards(env), TestRoutes::Skip).ok());
    }

    std::string signIn(const std::string& email) { return authtest::recordedWebToken(db(), email, *cfg, *clock); }
    static const char* who(Caller c) {
        switch (c) {
            case Caller::Owner:
                return kAnn;
            case Caller::Read:
                return kReader;
            case Caller::Edit:
                return kEditor;
            case Caller::None:
                return kStranger;
        }
        return "";
    }

    http::ResponseWriter call(Caller c, const std::string& method, std::string target, const std::string& body) {
        target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("email=") + kAnn;
        http::Request r = http::Request::make(method, target);
        r.headers.add("Cookie", "authToken=" + tokens[who(c)]);
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(body);
        }
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    }

    // Ann's calendars, event, share and book, and one calendar and contact of each caller (where
    // a change that fell through to the caller's own data would show).
    Seed seed() {
        // Rows that refer to others go first: label links before labels and contacts, shares and
        // events before calendars. In that order foreign keys can't block a delete. Accounts,
        // sessions and delegations stay, so the tokens from SetUp keep working.
        for (const char* t : {"contact_label_map", "contact_labels", "contacts", "calendar_display_settings",
                              "calendar_shares", "calendar_events", "calendars"})
            EXPECT_TRUE(db().exec(std::string("DELETE FROM ") + t).ok()) << t;
        Seed s;
        // A failed create becomes 0 here and in the lines below, and is reported once by the check
        // near the end.
        s.work = store::CreateCalendar(db(), kAnn, "Work", "#03a9f4").value_or(0);
        s.spare = store::CreateCalendar(db(), kAnn, "Spare", "#ef4444").value_or(0);
        // The event lies in March 2026, the month the events route is asked for, and its title is
        // the text that proves an answer is about Ann.
        store::EventFields e;
        e.CalendarID = s.work;
        e.Title = "Ann standup";
        e.StartAt = *parseRFC3339("2026-03-06T09:00:00Z");
        e.EndAt = *parseRFC3339("2026-03-06T09:30:00Z");
        s.event = store::CreateCalendarEvent(db(), e, kAnn).value_or(0);
        // Zoe may read and not create, so the shares list holds exactly one address that is
        // neither Ann nor a caller.
        EXPECT_TRUE(store::ShareCalendar(db(), s.work, kSharee, {.CanCreate = false, .CanRead = true}).ok());
        // The two contacts start out different: Friend gets the Family label below and Old gets
        // none. Removing a label is tried on the first and adding one on the second, so both
        // requests have something to change.
        s.friendContact = store::CreateContact(db(), kAnn, "friend@x.org", "Friend", "", "", "").value_or(0);
        s.oldContact = store::CreateContact(db(), kAnn, "old@x.org", "Old", "", "", "").value_or(0);
        s.family = store::CreateContactLabel(db(), kAnn, "Family", "family", "#6366f1").value_or(0);
        s.spareLabel = store::CreateContactLabel(db(), kAnn, "Spare", "spare", "#6366f1").value_or(0);
        EXPECT_TRUE(store::AddLabelToContact(db(), kAnn, s.friendContact, s.family).ok());
        // The same names for all three callers, and none of them holds a text that the read test
        // looks for in Ann's data.
        for (const char* own : {kReader, kEditor, kStranger}) {
            EXPECT_TRUE(store::CreateCalendar(db(), own, "Mine", "#22c55e").ok());
            EXPECT_TRUE(store::CreateContact(db(), own, "pal@x.org", "Pal", "", "", "").ok());
        }
        // One zero among the ids fails the test here, before a route is blamed for a row that was
        // never there.
        EXPECT_TRUE(s.work && s.spare && s.event && s.friendContact && s.oldContact && s.family && s.spareLabel);
        return s;
    }

    // Every row of the calendar and contacts tables as text, sorted.
    std::vector<std::string> snapshot() {
        std::vector<std::string> out;
        // The same seven tables that seed() empties, so a change to any row it makes shows up in
        // the comparison.
        for (const char* t : {"calendars", "calendar_events", "calendar_shares", "calendar_display_settings",
                              "contacts", "contact_labels", "contact_label_map"}) {
            auto rows = db().query(std::string("SELECT * FROM ") + t);
            EXPECT_TRUE(rows.ok()) << t;
            // The failure is already recorded, so the table is skipped and the result of the
            // failed query is not touched.
            if (!rows.ok()) continue;
            Status st = rows->each([&](const sql::Rows& r) -> Status {
                // Each line starts with the name of its table, so equal values in two tables still
                // give different lines. NULL is spelled out to keep it apart from an empty text.
                std::string line = t;
                for (int i = 0; i < r.width(); ++i) line += "|" + (r.isNull(i) ? "NULL" : r.text(i).value_or("?"));
                out.push_back(std::move(line));
                return Status::Ok();
            });
            EXPECT_TRUE(st.ok()) << t;
        }
        // A SELECT without ORDER BY promises no order, so two snapshots of the same data could
        // differ without this sort.
        std::sort(out.begin(), out.end());
        return out;
    }

public:
    // Public because the `landed` checks call it through a reference to this class. They are
    // written inside tests, which are classes derived from it, and C++ refuses a derived class
    // access to protected members through a reference to its base.
    template <class... A>
    int64_t count(const std::string& query, const A&... args) {
        auto row = db().queryRow(query, args...);
        EXPECT_TRUE(row.ok()) << query << ": " << (row.ok() ? "" : row.error().message);
        // Stays -1 if the query or the scan fails, so a failure can't pass for the 0 that a delete
        // check hopes for.
        int64_t n = -1;
        if (row.ok()) {
            EXPECT_TRUE(row->scan(n).ok());
        }
        return n;
    }
};

// A route that reads: a text of Ann's data its answer holds when it answers for Ann.
struct ReadRoute {
    // Path without a query. The ids are not known until seed() has run, so the rest is added for
    // each request.
    const char* target;
    std::function<std::string(const Seed&)> query;  // appended to target
    // Works in both directions: it must appear when the answer is for Ann and must be absent when
    // the stranger asks.
    const char* annsData;
};

// A route that changes: its request and the check that the change landed in Ann's data.
struct ChangeRoute {
    // A route that takes its id in the query has a null `body`, and its request is then sent
    // without one. `landed` looks in the store, because a 200 alone doesn't say whose data was
    // changed.
    const char* target;
    std::function<std::string(const Seed&)> query;
    std::function<nlohmann::json(const Seed&)> body;
    std::function<bool(DelegatedRoutesTest&, const Seed&)> landed;
};

// For routes that need no query of their own; call() still adds the account.
std::string none(const Seed&) { return {}; }

// A missing delegation is no error for a read: the stranger gets 200 with their own data, although
// the request names Ann. The shares route is the exception, since it is asked about one calendar
// that only its owner may inspect.
TEST_F(DelegatedRoutesTest, ReadsAnswerForTheDelegatorWithTheReadRight) {
    // The calendar name is looked for with its quotes, so it has to be a complete JSON string and
    // not part of a longer word.
    const ReadRoute routes[] = {
        {"/calendar", none, "Ann standup"},
        {"/calendar/events", [](const Seed&) { return "?year=2026&month=3"; }, "Ann standup"},
        {"/calendar/list", none, "\"Spare\""},
        {"/calendar/shares", [](const Seed& s) { return "?id=" + std::to_string(s.work); }, kSharee},
        // Candidates leave out the asker: answering for Ann, the stranger is among them.
        {"/calendar/sharable-users", none, kStranger},
        {"/contacts", none, "friend@x.org"},
        {"/api/contacts/autocomplete", [](const Seed&) { return "?q=friend"; }, "friend@x.org"},
    };
    for (const auto& route : routes) {
        for (Caller c : {Caller::Owner, Caller::Read, Caller::Edit, Caller::None}) {
            // Seeded again for each request, with the snapshot taken after it, so the comparison
            // covers this one request alone.
            const Seed s = seed();
            const auto before = snapshot();
            const std::string target = route.target + route.query(s);
            auto w = call(c, "GET", target, "");
            SCOPED_TRACE(target + " by " + callerName(c));
            // The id in the query still points at Ann's calendar, so falling back to the
            // stranger's own account ends in a refusal and not in an empty list.
            if (c == Caller::None && std::string_view(route.target) == "/calendar/shares") {
                // Answered for the stranger, who does not own the calendar.
                EXPECT_EQ(w.status(), 403);
                EXPECT_EQ(w.body(), "{\"error\":\"Not authorized\"}\n");
            } else {
                ASSERT_EQ(w.status(), 200) << w.body();
                // The stranger is kept to their own account: nothing of Ann's.
                EXPECT_EQ(w.body().find(route.annsData) != std::string::npos, c != Caller::None) << w.body();
            }
            // Holds for each of the callers: a read may not write anything, not even default
            // settings on a first visit.
            EXPECT_EQ(snapshot(), before);
        }
    }
}

// Unlike a read, a change without the right doesn't fall back to the caller's own account.
// Otherwise an entry meant for Ann would quietly end up in the wrong book or calendar.
TEST_F(DelegatedRoutesTest, ChangesNeedTheEditRightAndNeverFallToTheCallersOwnData) {
    using J = nlohmann::json;
    const ChangeRoute routes[] = {
        {"/calendar/create-event", none,
         [](const Seed& s) {
             return J{{"calendar_id", s.work}, {"title", "Planned"}, {"start_at", "2026-03-10T10:00"}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // Counted in Ann's calendar, so an event saved in the caller's own calendar would not
             // pass.
             return t.count("SELECT COUNT(*) FROM calendar_events WHERE calendar_id = ? AND title = 'Planned'",
                            s.work) == 1;
         }},
        {"/calendar/update-event", none,
         [](const Seed& s) {
             return J{{"id", s.event}, {"calendar_id", s.work}, {"title", "Moved"}, {"start_at", "2026-03-06T11:00"}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // Looked up by the old id, so the event has to be changed in place; deleting it and
             // creating another would fail here.
             return t.count("SELECT COUNT(*) FROM calendar_events WHERE id = ? AND title = 'Moved'", s.event) == 1;
         }},
        {"/calendar/delete-event", [](const Seed& s) { return "?id=" + std::to_string(s.event); }, nullptr,
         [](DelegatedRoutesTest& t, const Seed& s) {
             return t.count("SELECT COUNT(*) FROM calendar_events WHERE id = ?", s.event) == 0;
         }},
        {"/calendar/create", none,
         [](const Seed&) {
             return J{{"name", "Team"}};
         },
         [](DelegatedRoutesTest& t, const Seed&) {
             // The owner's address is part of the condition: a calendar made under the editor's
             // account gives a count of 0.
             return t.count("SELECT COUNT(*) FROM calendars WHERE email = ? AND name = 'Team'", kAnn) == 1;
         }},
        {"/calendar/delete", [](const Seed& s) { return "?id=" + std::to_string(s.spare); }, nullptr,
         [](DelegatedRoutesTest& t, const Seed& s) {
             // Uses the spare calendar, which has no events or shares.
             return t.count("SELECT COUNT(*) FROM calendars WHERE id = ?", s.spare) == 0;
         }},
        {"/calendar/share", none,
         [](const Seed& s) {
             return J{{"calendar_id", s.work}, {"shared_with", kStranger}, {"can_read", true}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // The stranger has no share after seeding, so the single row can only come from this
             // request.
             return t.count("SELECT COUNT(*) FROM calendar_shares WHERE calendar_id = ? AND shared_with_email = ?",
                            s.work, kStranger) == 1;
         }},
        {"/calendar/unshare", none,
         [](const Seed& s) {
             return J{{"calendar_id", s.work}, {"shared_with", kSharee}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             return t.count("SELECT COUNT(*) FROM calendar_shares WHERE calendar_id = ? AND shared_with_email = ?",
                            s.work, kSharee) == 0;
         }},
        {"/calendar/update-settings", none,
         [](const Seed& s) {
             return J{{"calendar_id", s.work}, {"color_override", "#ef4444"}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // Settings are kept per user. When the editor sends the change, the row must still
             // carry Ann's address and not the editor's.
             return t.count(
                        "SELECT COUNT(*) FROM calendar_display_settings WHERE calendar_id = ? AND user_email = ? "
                        "AND color_override = '#ef4444'",
                        s.work, kAnn) == 1;
         }},
        {"/api/contacts/create", none,
         [](const Seed&) {
             return J{{"contact_email", "new@x.org"}};
         },
         [](DelegatedRoutesTest& t, const Seed&) {
             return t.count("SELECT COUNT(*) FROM contacts WHERE email = ? AND contact_email = 'new@x.org'", kAnn) == 1;
         }},
        {"/api/contacts/update", none,
         [](const Seed& s) {
             return J{{"id", s.friendContact}, {"contact_email", "friend@x.org"}, {"contact_name", "Best"}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // The address is sent unchanged and only the name differs, so the new name is what
             // shows that the update arrived.
             return t.count("SELECT COUNT(*) FROM contacts WHERE id = ? AND contact_name = 'Best'", s.friendContact) ==
                    1;
         }},
        {"/api/contacts/delete", [](const Seed& s) { return "?id=" + std::to_string(s.oldContact); }, nullptr,
         [](DelegatedRoutesTest& t, const Seed& s) {
             return t.count("SELECT COUNT(*) FROM contacts WHERE id = ?", s.oldContact) == 0;
         }},
        {"/api/contacts/labels/create", none,
         [](const Seed&) {
             return J{{"name", "Work mates"}};
         },
         [](DelegatedRoutesTest& t, const Seed&) {
             // The request holds just the name. The route makes the slug from it, so "Work mates"
             // becomes "work-mates".
             return t.count("SELECT COUNT(*) FROM contact_labels WHERE email = ? AND slug = 'work-mates'", kAnn) == 1;
         }},
        {"/api/contacts/labels/delete", [](const Seed& s) { return "?id=" + std::to_string(s.spareLabel); }, nullptr,
         [](DelegatedRoutesTest& t, const Seed& s) {
             return t.count("SELECT COUNT(*) FROM contact_labels WHERE id = ?", s.spareLabel) == 0;
         }},
        {"/api/contacts/labels/add", none,
         [](const Seed& s) {
             return J{{"contact_id", s.oldContact}, {"label_id", s.family}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // The count goes from 0 to 1, because the Old contact has no label after seeding.
             return t.count("SELECT COUNT(*) FROM contact_label_map WHERE contact_id = ? AND label_id = ?",
                            s.oldContact, s.family) == 1;
         }},
        {"/api/contacts/labels/remove", none,
         [](const Seed& s) {
             return J{{"contact_id", s.friendContact}, {"label_id", s.family}};
         },
         [](DelegatedRoutesTest& t, const Seed& s) {
             // The count goes from 1 to 0, because seeding put this label on the Friend contact.
             return t.count("SELECT COUNT(*) FROM contact_label_map WHERE contact_id = ? AND label_id = ?",
                            s.friendContact, s.family) == 0;
         }},
    };
    for (const auto& route : routes) {
        for (Caller c : {Caller::Owner, Caller::Read, Caller::Edit, Caller::None}) {
            // Fresh rows are essential here: the owner's delete would otherwise leave the editor
            // nothing to delete, and a second create could meet the first one's name.
            const Seed s = seed();
            const auto before = snapshot();
            const std::string target = route.target + route.query(s);
            // An empty std::function tests as false, which keeps the null bodies in the table from
            // being called.
            auto w = call(c, "POST", target, route.body ? route.body(s).dump() : "");
            SCOPED_TRACE(target + " by " + callerName(c));
            // These two callers must get the same result, so an editor's change can't be told from
            // one Ann made herself.
            if (c == Caller::Owner || c == Caller::Edit) {
                ASSERT_EQ(w.status(), 200) << w.body();
                EXPECT_TRUE(route.landed(*this, s)) << "the change is Ann's";
            } else {
                // The reader and the stranger get the same status and text, so the answer doesn't
                // show whether a delegation exists at all.
                EXPECT_EQ(w.status(), 403);
                EXPECT_EQ(w.body(), kEditRefusal);
                EXPECT_EQ(w.header().get("Content-Type"), "application/json");
                EXPECT_EQ(snapshot(), before) << "a refusal changes nothing";
            }
        }
    }
}

// One seeding is enough for all the requests, since none of them may change anything. The snapshot
// at the end covers the lot.
TEST_F(DelegatedRoutesTest, GetOnAPostOnlyRouteAnswers405WithAllowPostAndChangesNothing) {
    const Seed s = seed();
    const auto before = snapshot();
    // These four routes take everything they need from the query, so a plain link could trigger
    // them if GET were let through. The ids are real, so a GET that was carried out would remove a
    // row.
    for (std::string target :
         {"/calendar/delete?id=" + std::to_string(s.spare), "/calendar/delete-event?id=" + std::to_string(s.event),
          "/api/contacts/delete?id=" + std::to_string(s.oldContact),
          "/api/contacts/labels/delete?id=" + std::to_string(s.spareLabel)}) {
        // Both callers hold the edit right, so the refusal has to come from the method and not
        // from a missing permission.
        for (Caller c : {Caller::Owner, Caller::Edit}) {
            auto w = call(c, "GET", target, "");
            SCOPED_TRACE(target + " by " + callerName(c));
            EXPECT_EQ(w.status(), 405);
            EXPECT_EQ(w.header().get("Allow"), "POST");
            EXPECT_EQ(w.body(), "{\"error\":\"Method not allowed\"}\n");
        }
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace qv::web::delegated_routes_test
