// The route table the server assembles, pinned row by row: each route's guard chain, delegated
// use, method rule and test-only flag. A change to any of them is a change of this table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "config/config.hpp"
#include "desktop/data/mailconfig.hpp"
#include "store/handle.hpp"
#include "support/test_env.hpp"
#include "unit/app/routes_only.hpp"

namespace qv::app::route_table_test {
namespace {

using web::DelegatedUse;
using web::Guard;

// The fields are filled by position, so their order is part of the table: {"/calendar/create",
// PostOnly, Read, true, false} means that writes is true and testOnly false. Both are bool, so
// exchanging those two fields would still compile and change what the rows say.
struct Row {
    // A view of a string literal, which lives as long as the program and lets the table be
    // constexpr. The text is compared exactly as written: "/calendar" and "/calendar/" are two
    // rows, and the mail-config path has three, with GET, with POST and with no method.
    std::string_view pattern;
    // An administrator rule does not show in this field. "/api/admin/resync" has plain Session
    // here and its administrator flag is pinned apart in kAdminOnly, so a route that gains or
    // loses that flag needs its change there.
    Guard guard;
    // Independent of writes: "/calendar/share" has Read with writes true, while
    // "/api/messages/star" has Edit with writes false. Take the value from the registration, not
    // from what the path seems to do.
    DelegatedUse use;
    // Cannot be derived from the guard: "/api/admin/toggle-admin" is PostOnly with false,
    // "/api/admin/db-config/switch" is PostOnly with true, and "/api/chat/read" is Session with
    // true. The two are therefore pinned side by side.
    bool writes;
    // True for three rows, "/cellweave-test" and the two under "/api/testing/". They belong in the
    // table because the test records rows as the families return them, and a test-only row is
    // recorded like the others.
    bool testOnly;
};

// Short names keep each row on one line. PostOnly stands for Guard::SessionPostOnly, so a row
// carrying it pins the session as well as the method, and moving a route from Session to PostOnly
// is a change of guard that the test reports.
constexpr Guard Open = Guard::Open, Session = Guard::Session, PostOnly = Guard::SessionPostOnly, APIKey = Guard::APIKey,
                FirstRun = Guard::FirstRun;
constexpr DelegatedUse None = DelegatedUse::None, Read = DelegatedUse::Read, Edit = DelegatedUse::Edit,
                       Send = DelegatedUse::Send;

// clang-format off
constexpr Row kRouteTable[] = {
        // Sign-in and API keys
        {"/login", Open, None, false, false},
        {"/api/auth/login", Open, None, false, false},
        {"/api/auth/logout", Open, None, false, false},
        {"/api/auth/check", Open, None, false, false},
        {"/api/api-keys/generate", Session, None, false, false},
        {"/api/api-keys/list", Session, None, false, false},
        {"/api/api-keys/revoke", Session, None, false, false},
        // The calendar: read for a delegator; its writing sub-paths are POST-only and need the
        // edit right in the handler's own check; any other path below /calendar/ is not found
        {"/calendar", Session, Read, false, false},
        {"/calendar/events", Session, Read, false, false},
        {"/calendar/create-event", PostOnly, Read, true, false},
        {"/calendar/update-event", PostOnly, Read, true, false},
        {"/calendar/delete-event", PostOnly, Read, true, false},
        {"/calendar/create", PostOnly, Read, true, false},
        {"/calendar/delete", PostOnly, Read, true, false},
        {"/calendar/list", Session, Read, false, false},
        {"/calendar/share", PostOnly, Read, true, false},
        {"/calendar/unshare", PostOnly, Read, true, false},
        {"/calendar/shares", Session, Read, false, false},
        {"/calendar/update-settings", PostOnly, Read, true, false},
        {"/calendar/sharable-users", Session, Read, false, false},
        {"/calendar/", Session, Read, false, false},
        {"/api/v1/calendar/events", APIKey, None, false, false},
        // The shell, set-up and settings
        {"/", Open, None, false, false},
        {"/api/version", Open, None, false, false},
        {"/setup", Open, None, false, false},
        {"/api/setup/", Open, None, false, false},
        {"/settings", Session, None, false, false},
        {"/settings/chat", Session, None, false, false},
        {"/settings/calendar", Session, None, false, false},
        {"/settings/notes", Session, None, false, false},
        {"/settings/contacts", Session, None, false, false},
        {"/settings/filters", Session, None, false, false},
        {"/api/settings", Session, None, false, false},
        // The admin console: the administrator check is in each handler
        {"/settings/admin", Session, None, false, false},
        {"/settings/chat/admin", Session, None, false, false},
        {"/settings/calendar/admin", Session, None, false, false},
        {"/settings/notes/admin", Session, None, false, false},
        {"/settings/contacts/admin", Session, None, false, false},
        {"/api/admin/user-counts", Session, None, false, false},
        {"/api/admin/toggle-admin", PostOnly, None, false, false},
        {"/api/admin/sync-progress", Session, None, false, false},
        {"/api/admin/resync", Session, None, true, false},
        {"/api/admin/cluster", Session, None, false, false},
        {"/api/admin/db-config", Session, None, false, false},
        {"/api/admin/db-config/switch", PostOnly, None, true, false},
        {"/api/admin/db-config/migration-status", Session, None, false, false},
        // Mailbox exports and seeding; the download link needs no session
        {"/api/admin/export-mailbox", Session, None, true, false},
        {"/api/admin/export-status", Session, None, false, false},
        {"/api/admin/export-download", Session, None, false, false},
        {"/api/admin/seed-upload", Session, None, true, false},
        {"/api/admin/seed-account", Session, None, true, false},
        {"/api/admin/seed-status", Session, None, false, false},
        {"/download/", Open, None, false, false},
        // Mailbox delegation: managed by the signed-in user, never for a delegator
        {"/settings/delegates", Session, None, false, false},
        {"/api/delegates", Session, None, false, false},
        {"/api/delegates/accounts", Session, None, false, false},
        {"/api/delegates/switch", Session, None, false, false},
        // Password re-entry
        {"/reauth", Session, None, false, false},
        {"/api/auth/reauth", Session, None, false, false},
        // The spreadsheet engine's files
        {"/cellweave/", Session, None, false, false},
        {"/cellweave-test", Session, None, false, true},
        // Mailbox pages
        {"/mailbox/", Session, Read, false, false},
        // Actions on one message
        {"/api/messages/star", PostOnly, Edit, false, false},
        {"/api/messages/archive", PostOnly, Edit, false, false},
        {"/api/messages/delete", PostOnly, Edit, false, false},
        {"/api/messages/read", PostOnly, Edit, false, false},
        {"/api/messages/spam", PostOnly, Edit, false, false},
        {"/api/messages/ham", PostOnly, Edit, false, false},
        {"/api/messages/bulk/not-spam", PostOnly, Edit, false, false},
        // Message queries
        {"/api/messages/since", Session, Read, false, false},
        {"/api/search", Session, Read, false, false},
        // Actions on many messages
        {"/api/messages/bulk/archive", PostOnly, Edit, false, false},
        {"/api/messages/bulk/delete", PostOnly, Edit, false, false},
        {"/api/messages/bulk/read", PostOnly, Edit, false, false},
        {"/api/messages/bulk/add-label", PostOnly, Edit, false, false},
        {"/api/messages/bulk/remove-label", PostOnly, Edit, false, false},
        // Labels and counts
        {"/api/labels", Session, Read, false, false},
        {"/api/labels/create", PostOnly, Edit, false, false},
        {"/api/labels/update", PostOnly, Edit, false, false},
        {"/api/labels/delete", PostOnly, Edit, false, false},
        {"/api/sidebar/tree", Session, Read, false, false},
        {"/api/labels/counts", Session, Read, false, false},
        {"/api/counts", Session, Read, false, false},
        // Mailbox-wide operations and saved searches
        {"/api/mailbox/mark-all-read", PostOnly, Edit, false, false},
        {"/api/mailbox/empty-trash", PostOnly, Edit, false, false},
        {"/api/mailbox/spam-to-trash", PostOnly, Edit, false, false},
        {"/api/messages/delete-imap", PostOnly, Edit, false, false},
        {"/api/messages/all-ids", Session, Read, false, false},
        {"/api/testing/e2e-seed-count", Session, Read, false, true},
        {"/api/testing/purge-e2e-seeds", PostOnly, Edit, false, true},
        {"/api/saved-searches", Session, Read, false, false},
        {"/api/saved-searches/create", Session, Edit, false, false},
        {"/api/saved-searches/delete", Session, Edit, false, false},
        // Filter rules and their page (the delete checks its methods itself)
        {"/filters", Session, Read, false, false},
        {"/api/filters", Session, Read, false, false},
        {"/api/filters/create", Session, Edit, true, false},
        {"/api/filters/update", Session, Edit, true, false},
        {"/api/filters/delete", Session, Edit, false, false},
        {"/api/filters/run-on-inbox", PostOnly, Edit, false, false},
        // Phone push registration
        {"/api/push/register", Session, None, true, false},
        {"/api/push/register/unregister", Session, None, true, false},
        {"/api/push/scope", Session, None, false, false},
        // Compose and scheduled sending
        {"/compose", Session, Send, false, false},
        {"/api/compose", Session, Send, true, false},
        {"/api/compose/schedule", Session, Send, true, false},
        {"/api/compose/scheduled", Session, Send, false, false},
        {"/api/compose/scheduled/cancel", PostOnly, Send, true, false},
        {"/api/compose/scheduled/reschedule", Session, Send, true, false},
        // Message details, invitations and downloads
        {"/api/messages/get", Session, Read, false, false},
        {"/api/invites/get", Session, Read, false, false},
        {"/api/invites/rsvp", PostOnly, Send, true, false},
        {"/api/mailto-helper/download", Session, None, false, false},
        {"/api/messages/headers", Session, Read, false, false},
        {"/api/attachments/", Session, Read, false, false},
        // Synchronisation and live events
        {"/api/sync", PostOnly, Read, false, false},
        {"/api/sync/status", Session, Read, false, false},
        {"/api/sync/start", PostOnly, Read, false, false},
        {"/api/events", Session, None, false, false},
        // Contacts
        {"/contacts", Session, Read, false, false},
        {"/api/contacts/autocomplete", Session, Read, false, false},
        {"/api/contacts/create", Session, Edit, true, false},
        {"/api/contacts/update", Session, Edit, true, false},
        {"/api/contacts/delete", PostOnly, Edit, true, false},
        {"/api/contacts/labels/create", Session, Edit, true, false},
        {"/api/contacts/labels/delete", PostOnly, Edit, true, false},
        {"/api/contacts/labels/add", Session, Edit, true, false},
        {"/api/contacts/labels/remove", Session, Edit, true, false},
        // Notes and chat pages
        {"/notes", Session, None, false, false},
        {"/chat", Session, None, false, false},
        // Chat
        {"/api/chat/bootstrap", Session, None, false, false},
        {"/api/chat/search", Session, None, false, false},
        {"/api/chat/messages", Session, None, false, false},
        {"/api/chat/messages/send", Session, None, true, false},
        {"/api/chat/read", Session, None, true, false},
        {"/api/chat/typing", Session, None, true, false},
        {"/api/chat/channels", Session, None, false, false},
        {"/api/chat/channels/create", Session, None, true, false},
        {"/api/chat/channels/join", Session, None, true, false},
        {"/api/chat/channels/leave", Session, None, true, false},
        {"/api/chat/channels/invite", Session, None, true, false},
        {"/api/chat/channels/remove", Session, None, true, false},
        {"/api/chat/channels/set-role", Session, None, true, false},
        {"/api/chat/members", Session, None, false, false},
        {"/api/chat/invite-users", Session, None, false, false},
        {"/api/chat/dm/request", Session, None, true, false},
        {"/api/chat/dm/users", Session, None, false, false},
        {"/api/chat/dm/rules", Session, None, false, false},
        {"/api/chat/dm/decide", Session, None, true, false},
        {"/api/chat/upload", Session, None, true, false},
        // Bot administration
        {"/api/chat/admin/bots", Session, None, false, false},
        {"/api/chat/admin/bots/create", Session, None, true, false},
        {"/api/chat/admin/bots/invite", Session, None, true, false},
        {"/api/chat/admin/bots/uninvite", Session, None, true, false},
        {"/api/chat/admin/bots/rename", Session, None, true, false},
        {"/api/chat/admin/bots/delete", Session, None, true, false},
        {"/api/chat/admin/bots/channels", Session, None, false, false},
        // Bot API
        {"/api/chat/bot/send", APIKey, None, true, false},
        {"/api/chat/bot/upload", APIKey, None, true, false},
        {"/api/chat/bot/register", APIKey, None, true, false},
        {"/api/chat/bot/stream", APIKey, None, true, false},
        {"/api/chat/bot/events", APIKey, None, false, false},
        {"/api/chat/bot/messages", APIKey, None, false, false},
        // Chat attachments
        {"/api/chat/attachments/", Session, None, false, false},
        // Notes
        {"/api/notes/create", Session, None, true, false},
        {"/api/notes/get", Session, None, false, false},
        {"/api/notes/sheet-preview", Session, None, false, false},
        {"/api/notes/update", Session, None, true, false},
        {"/api/notes/delete", Session, None, true, false},
        {"/api/notes/versions", Session, None, false, false},
        {"/api/notes/restore-version", Session, None, true, false},
        {"/api/notes/shares", Session, None, false, false},
        {"/api/notes/set-shares", Session, None, true, false},
        {"/api/notes/labels/create", Session, None, true, false},
        {"/api/notes/labels/delete", Session, None, true, false},
        {"/api/notes/folders", Session, None, false, false},
        {"/api/notes/folders/create", Session, None, true, false},
        {"/api/notes/folders/rename", Session, None, true, false},
        {"/api/notes/folders/delete", Session, None, true, false},
        {"/api/notes/set-folder", Session, None, true, false},
        {"/api/notes/folders/tree", Session, None, false, false},
        {"/api/notes/folders/move", Session, None, true, false},
        {"/api/notes/folders/delete-tree", Session, None, true, false},
        {"/api/notes/image", Session, None, true, false},
        {"/api/notes/image/", Session, None, false, false},
        {"/api/notes/import", Session, None, true, false},
        // The files area: it acts for the signed-in user
        {"/files", Session, None, false, false},
        {"/files/view", Session, None, false, false},
        {"/api/files/list", Session, None, false, false},
        {"/api/files/upload", Session, None, true, false},
        {"/api/files/get", Session, None, false, false},
        {"/api/files/download/", Session, None, false, false},
        {"/api/files/create", Session, None, true, false},
        {"/api/files/update", Session, None, true, false},
        {"/api/files/rename", Session, None, true, false},
        {"/api/files/delete", Session, None, true, false},
        {"/api/files/set-folder", Session, None, true, false},
        {"/api/files/convert", Session, None, true, false},
        {"/api/files/shares", Session, None, false, false},
        {"/api/files/set-shares", Session, None, true, false},
        {"/api/files/preview", Session, None, false, false},
        {"/api/files/lease", Session, None, false, false},
        {"/api/files/lease-acquire", Session, None, true, false},
        {"/api/files/lease-release", Session, None, true, false},
        {"/api/files/relay", Session, None, true, false},
        {"/api/files/relay/stream", Session, None, false, false},
        // The desktop's own (a server given a data folder): the mail servers read openly, saved on
        // this computer by anyone before the first account, afterwards by an administrator
        {"GET /api/desktop/mail-config", Open, None, false, false},
        {"POST /api/desktop/mail-config", FirstRun, None, true, false},
        {"/api/desktop/mail-config", Open, None, false, false},
};
// clang-format on

// The routes whose administrator check runs with the guards, on the request head.
constexpr const char* kAdminOnly[] = {
    "/api/admin/user-counts",
    "/api/admin/toggle-admin",
    "/api/admin/sync-progress",
    "/api/admin/resync",
    "/api/admin/db-config",
    "/api/admin/db-config/switch",
    "/api/admin/db-config/migration-status",
    "/api/admin/export-mailbox",
    "/api/admin/export-status",
    "/api/admin/export-download",
    "/api/admin/seed-upload",
    "/api/admin/seed-account",
    "/api/admin/seed-status",
    "POST /api/desktop/mail-config",
};

using Policy = std::tuple<Guard, DelegatedUse, bool, bool>;

// Works by standing between the route families and the App. Each family function is replaced with
// a wrapper that calls the original, notes its rows and hands them on, so what is compared is what
// NewDesktop was really given. The comparison then runs in both directions, which makes an
// unlisted route fail as surely as a missing one.
TEST(RouteTable, TheServerRegistersExactlyThesePoliciesAndEveryRowHasItsHandler) {
    // Declared first and so destroyed last: the locals that hold the App, its configuration and
    // the store handle go before it, and the folder of the store file has to outlast whatever
    // still uses that file.
    testing::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->DBName = "sqlite";
    cfg->SQLitePath = dir.file("store.db");
    cfg->JWTSecret = "0123456789abcdef0123456789abcdef-table";
    Options opts;
    // Both lookups are built from an empty map, so that the assembled rows do not hang on
    // variables set on the machine running the test. The connection options have a lookup of their
    // own, which is why the next line repeats the setting.
    opts.env = config::mapEnv({});
    opts.connect.env = config::mapEnv({});
    // Handed over without a pool. NewDesktop puts one in: store_swap_test.cpp reads handle->pool()
    // straight after the same call, with no install of its own before it.
    opts.store = std::make_shared<store::Handle>();
    // The lookup is copied rather than moved, since opts is still needed for NewDesktop below. The
    // helper turns five background services off and leaves s.routes as defaultServices made it, so
    // the families wrapped here are the server's own.
    Services s = routesOnlyServices(opts.env);
    // The last three rows of the table, those for "/api/desktop/mail-config", need this factory
    // and the data folder passed to NewDesktop. Without their registration the comparison below
    // would report them as missing.
    s.newDesktopConfigHandler = desktop::newMailConfigHandler;  // the desktop's routes too
    // Each family's rows as the App receives them.
    std::map<std::string, Policy> registered;
    std::set<std::string> adminOnly;
    // The reference is needed: each element is overwritten in place, and with a copy s.routes
    // would keep the original functions and registered would stay empty. The loop must also come
    // before s is moved into NewDesktop.
    for (auto& family : s.routes) {
        // inner takes a copy of the original function before the assignment replaces it; a
        // reference to family would make the wrapper call itself without end. The two containers
        // are captured by reference and, being declared before built, are destroyed after it, so a
        // wrapper kept by the App does not outlive them.
        family = [inner = family, &registered, &adminOnly](const Env& env) {
            auto rows = inner(env);
            // A family that failed has no rows to read. Its result goes on unchanged, so the
            // assembly meets the same error as it would without the wrapper.
            if (!rows) return rows;
            for (const auto& r : *rows) {
                // emplace keeps the first policy and gives false in second when the pattern is
                // already there. As the wrappers share the map, a pattern given by two families is
                // caught too: a second "/api/settings" fails with "/api/settings twice". EXPECT is
                // needed here, since the ASSERT macros return without a value and this lambda
                // returns the rows.
                EXPECT_TRUE(registered.emplace(r.pattern, Policy{r.guard, r.use, r.writes, r.testOnly}).second)
                    << r.pattern << " twice";
                if (r.adminOnly) adminOnly.insert(r.pattern);
            }
            return rows;
        };
    }
    // Assembly refuses a row without its handler, so a built App has every one.
    auto built = NewDesktop(cfg, dir.path().string(), std::move(s), opts);
    // Stops the test here, since after a failed assembly registered may hold some families and not
    // others, and the checks below would bury the real error under a list of missing routes.
    ASSERT_TRUE(built.ok()) << built.error().message;

    std::map<std::string, Policy> expected;
    // The table is first checked against itself. If "/files" were listed twice with different
    // guards, the second row would not enter the map, and its policy would never be compared.
    for (const Row& r : kRouteTable)
        EXPECT_TRUE(expected.emplace(std::string(r.pattern), Policy{r.guard, r.use, r.writes, r.testOnly}).second)
            << r.pattern;
    for (const auto& [pattern, policy] : expected) {
        auto it = registered.find(pattern);
        if (it == registered.end()) {
            ADD_FAILURE() << pattern << " is not registered";
            // The iterator is at the end here, so the comparison below must be skipped.
            // ADD_FAILURE does not stop the test, so the loop goes on and one run names each
            // missing pattern.
            continue;
        }
        // Compares the four parts at once. If "/api/chat/read" came with writes false, its tuple
        // would be (Session, None, false, false) against the expected (Session, None, true,
        // false), and the failure would carry the pattern.
        EXPECT_EQ(it->second, policy) << pattern;
    }
    // The other direction finds routes added to the server without a row in the table, which the
    // loop above cannot see because it starts from expected.
    for (const auto& [pattern, policy] : registered)
        EXPECT_TRUE(expected.contains(pattern)) << pattern << " is registered but not in the table";
    // Counts the rows of the array, not the entries of expected, so a table row listed twice makes
    // the totals differ here as well.
    EXPECT_EQ(registered.size(), std::size(kRouteTable));
    // A flag missing from a listed route and a flag on an unlisted one both break the equality.
    // "/settings/admin", for instance, is not listed, so registering it with adminOnly would fail
    // here until kAdminOnly is changed too.
    EXPECT_EQ(adminOnly, std::set<std::string>(std::begin(kAdminOnly), std::end(kAdminOnly)));
}

}  // namespace
}  // namespace qv::app::route_table_test
