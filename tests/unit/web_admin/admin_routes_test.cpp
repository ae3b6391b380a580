// The admin console's page and endpoints through the route table: who may see them, what they
// answer, and the rules of the administrator switch and the resync.
#include "unit/web_admin/admin_fixture.hpp"

#include "store/mail/ingest.hpp"

namespace qv::web::admintest::admin_routes_test {
namespace {

// Sends requests to the admin pages and endpoints as an ordinary account and as the administrator,
// and compares status, headers and body text. Each request goes through call(), so the guards
// decide before a handler does, and changes are confirmed by reading the store afterwards. The
// count test moves the shared clock to get past the cache, and the resync test relies on runs that
// stay busy until TearDown().
TEST_F(AdminRoutesTest, NonAdministratorsAreSentBackOrRefused) {
    struct Page {
        const char *path, *back;
    } pages[] = {
        {"/settings/admin", "/settings"},
        {"/settings/calendar/admin", "/settings/calendar"},
        {"/settings/chat/admin", "/settings/chat"},
        {"/settings/notes/admin", "/settings/notes"},
        {"/settings/contacts/admin", "/settings/contacts"},
    };
    // A refused page sends the browser back to the section it belongs to: /settings/chat/admin
    // answers 303 with Location /settings/chat.
    for (const Page& p : pages) {
        auto w = call(kUser, "GET", p.path);
        EXPECT_EQ(w.status(), 303) << p.path;
        EXPECT_EQ(w.header().get("Location"), p.back) << p.path;
    }
    struct Api {
        const char *method, *target;
    } apis[] = {
        {"GET", "/api/admin/user-counts"},
        {"POST", "/api/admin/toggle-admin?email=cy@example.test"},
        {"GET", "/api/admin/sync-progress?email=x"},
        {"POST", "/api/admin/resync?email=cy@example.test"},
    };
    // Endpoints answer 403 with a JSON error instead of a redirect, whether they read or change
    // something.
    for (const Api& a : apis) {
        auto w = call(kUser, a.method, a.target);
        EXPECT_EQ(w.status(), 403) << a.target;
        EXPECT_EQ(w.body(), "{\"error\":\"Admin access required\"}\n") << a.target;
    }
    // Despite its name, `admin` holds the row of cy, the account that the refused toggle named.
    auto admin = store::GetUser(db(), kOther);
    ASSERT_TRUE(admin.ok() && *admin);
    EXPECT_FALSE((*admin)->IsAdmin);  // the refused toggle changed nothing
    EXPECT_TRUE(runs.empty());
}

TEST_F(AdminRoutesTest, ThePageListsEveryAccountOldestFirstForTheAdministrator) {
    // Two of the section paths are tried: the list is the same, and only the link back differs.
    for (const char* path : {"/settings/admin", "/settings/calendar/admin"}) {
        auto w = call(kAdmin, "GET", path);
        ASSERT_EQ(w.status(), 200) << path;
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        const std::string html(w.body());
        // The names are the two letters that SetUp() stored. The text ends with a comma after bob,
        // so it fixes the first two rows and shows that more follow.
        EXPECT_NE(
            html.find(
                R"([{"email":"ada@example.test","name":"ad","isAdmin":true},{"email":"bob@example.test","name":"bo","isAdmin":false},)"),
            std::string::npos)
            << html;
        // The closing quote is part of the search, so a link to /settings/calendar can't pass for
        // one to /settings.
        EXPECT_NE(html.find(std::string("href=\"") +
                            (std::string(path) == "/settings/admin" ? "/settings\"" : "/settings/calendar\"")),
                  std::string::npos);
        EXPECT_NE(html.find("window.__qvBodyMirrorInstalled = true"), std::string::npos);  // a whole page of its own
    }
}

TEST_F(AdminRoutesTest, UserCountsGiveEveryAccountItsMessagesFromOneCachedLoad) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store::InsertMessage(db(), kUser, "<" + std::to_string(i) + "@t>", "", "", "s", "x@y", "X", "[]",
                                         "[]", "", std::nullopt, 10, unixSeconds(1700000000 + i))
                        .ok());
    }
    auto w = call(kAdmin, "GET", "/api/admin/user-counts");
    ASSERT_EQ(w.status(), 200) << w.body();
    // Accounts without messages are listed too, with a count of 0.
    EXPECT_EQ(w.body(), R"([{"email":"ada@example.test","msgCount":0},{"email":"bob@example.test","msgCount":3},)"
                        R"({"email":"cy@example.test","msgCount":0},{"email":"dee@other.test","msgCount":0}])"
                        "\n");
    // Stored after the first load, so the cached counts can't include it.
    ASSERT_TRUE(store::InsertMessage(db(), kAdmin, "<late@t>", "", "", "s", "x@y", "X", "[]", "[]", "", std::nullopt,
                                     10, unixSeconds(1700000100))
                    .ok());
    // Element 0 is ada. The clock hasn't moved since the first load, so her new message doesn't
    // show yet.
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/user-counts"))[0]["msgCount"], 0);  // cached
    // Sixty seconds are enough for the cached counts to expire, and the next request loads them
    // again.
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/user-counts"))[0]["msgCount"], 1);
    // Three requests, two loads: the first fills the cache, the second is served from it and the
    // third refreshes it.
    EXPECT_EQ(countLoads, 2);
}

TEST_F(AdminRoutesTest, TheAdministratorSwitchFlipsOthersButNeverTheCaller) {
    // The caller's own address is recognised in any letter case. An unknown address still answers
    // success, and so does %20%20, two spaces, because only a missing address counts as "Email
    // required".
    struct Case {
        const char *method, *target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/admin/toggle-admin?email=cy@example.test", 405, "{\"error\":\"Method not allowed\"}\n"},
        {"PUT", "/api/admin/toggle-admin?email=cy@example.test", 405, "{\"error\":\"Method not allowed\"}\n"},
        {"POST", "/api/admin/toggle-admin", 400, "{\"error\":\"Email required\"}\n"},
        {"POST", "/api/admin/toggle-admin?email=ada@example.test", 400,
         "{\"error\":\"Cannot modify your own admin status\"}\n"},
        {"POST", "/api/admin/toggle-admin?email=ADA@Example.Test", 400,
         "{\"error\":\"Cannot modify your own admin status\"}\n"},
        {"POST", "/api/admin/toggle-admin?email=nobody@example.test", 200, R"({"success":true})"},
        {"POST", "/api/admin/toggle-admin?email=%20%20", 200, R"({"success":true})"},
    };
    for (const Case& c : cases) {
        auto w = call(kAdmin, c.method, c.target);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    }
    // A missing account or a failed read counts as not being an administrator.
    auto isAdmin = [&](const char* who) {
        auto u = store::GetUser(db(), who);
        return u.ok() && *u && (*u)->IsAdmin;
    };
    EXPECT_TRUE(isAdmin(kAdmin));
    // The request flips the current value and doesn't set a given one: cy starts as false, so the
    // same request gives true and then false. This also shows that none of the cases above changed
    // cy.
    for (bool want : {true, false}) {
        auto w = call(kAdmin, "POST", "/api/admin/toggle-admin?email=cy@example.test");
        ASSERT_EQ(w.status(), 200);
        EXPECT_EQ(w.header().get("Content-Type"), "application/json");
        EXPECT_EQ(isAdmin(kOther), want);
    }
}

TEST_F(AdminRoutesTest, SyncProgressReportsWhatTheStoreHoldsForAnyAddress) {
    // %20%09 is a space and a tab. The address is trimmed first, so it counts as missing here,
    // unlike in the administrator switch.
    for (const char* blank : {"/api/admin/sync-progress", "/api/admin/sync-progress?email=%20%09"}) {
        auto w = call(kAdmin, "GET", blank);
        EXPECT_EQ(w.status(), 400);
        EXPECT_EQ(w.body(), "{\"error\":\"email required\"}\n");
    }
    // The address is trimmed and put in lower case before it is used. An account that doesn't
    // exist gets 200 with null fields, not 404.
    auto w = call(kAdmin, "GET", "/api/admin/sync-progress?email=%20Nobody@Example.Test%20");
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"email":"nobody@example.test","folders":null,"labels":null,"syncState":null})"
                        "\n");
}

TEST_F(AdminRoutesTest, ResyncStartsOneSynchronisationAndRefusesASecond) {
    for (const char* blank : {"/api/admin/resync", "/api/admin/resync?email=%20"}) {
        auto w = call(kAdmin, "POST", blank);
        EXPECT_EQ(w.status(), 400);
        EXPECT_EQ(w.body(), "{\"error\":\"email required\"}\n");
    }
    auto missing = call(kAdmin, "POST", "/api/admin/resync?email=nobody@example.test");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "{\"error\":\"user not found\"}\n");
    EXPECT_EQ(call(kAdmin, "GET", "/api/admin/resync?email=bob@example.test").status(), 405);

    // The space and the capitals are removed before the lookup, so the plainly written second
    // request below meets the same account's sync.
    auto first = call(kAdmin, "POST", "/api/admin/resync?email=%20BOB@example.test");
    ASSERT_EQ(first.status(), 200) << first.body();
    EXPECT_EQ(first.body(), R"({"email":"bob@example.test","status":"syncing"})"
                            "\n");
    // The sync runs on another thread, so without this wait `runs` could still be empty at the
    // last check.
    waitRuns(1);
    // The first run is held until TearDown(), so it is certainly still busy when this request
    // arrives.
    auto second = call(kAdmin, "POST", "/api/admin/resync?email=bob@example.test");
    EXPECT_EQ(second.body(), R"({"email":"bob@example.test","status":"already_syncing"})"
                             "\n");
    // One entry shows that the second request started nothing. The lock ends with the test body,
    // before TearDown() takes the same mutex.
    std::lock_guard lk(runMu);
    EXPECT_EQ(runs, std::vector<std::string>{"bob@example.test pw-bob@example.test"});
}

TEST_F(AdminRoutesTest, ResyncOfAnAccountWhosePasswordDoesNotOpenFails) {
    // Replaces the sealed password with text that can't be opened, while the account itself still
    // exists, so the answer is 500 and not 404.
    ASSERT_TRUE(db().exec("UPDATE users SET encrypted_password = 'zz' WHERE email = ?", kOther).ok());
    auto w = call(kAdmin, "POST", "/api/admin/resync?email=cy@example.test");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"failed to decrypt credentials\"}\n");
    // The password is opened before a sync starts, so the runner is never called.
    EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace qv::web::admintest::admin_routes_test
