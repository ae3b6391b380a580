/*
 * Tests the web shell: the HTML frame around a page's content, the settings page with its JSON
 * endpoint, and the root, version and setup handlers. The fixture tests run against a test store
 * in which SetUp creates one account. They mark a request with a caller, run a handler or a render
 * function, and check the reply text or the stored record. The page and update helpers build a new
 * handler from deps on each call, so a test must change deps before it calls them. The remaining
 * tests use no store.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/context.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/user_settings.hpp"
#include "support/store_db.hpp"
#include "tmpl/loader.hpp"
#include "web/shell.hpp"
#include "web/shell_lookups.hpp"
#include "web/shell_routes.hpp"

namespace qv::web::shell_test {
namespace {

constexpr const char* kUser = "alice@example.test";

// Counts overlapping matches too, since the search resumes one character after the last hit: aa
// occurs twice in aaa. An empty needle would match at each position and give the length plus one.
size_t countOf(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Loads the embedded templates on first use and shares the one read-only set with later callers. A
// failed load is kept as null and not tried again, and its message is reported only in the test
// that asked first.
std::shared_ptr<const ShellTemplates> templates() {
    static auto t = [] {
        auto loaded = ShellTemplates::loadEmbedded();
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
        return loaded.ok() ? *loaded : nullptr;
    }();
    return t;
}

// db is declared before deps because the initialiser of deps takes the store handle from it.
// GoogleTest builds a new fixture for each test, so changes a test makes to deps do not reach the
// next one.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings rows belong to an account.
        ASSERT_TRUE(store::CreateUser(*db.pool(), kUser, "Alice", "sealed", false).ok());
    }
    testing::StoreDB db;
    ShellDeps deps = [this] {
        ShellDeps d;
        d.store = db.handle();
        // A fixed version, so the page's data-asset-version attribute can be compared as text.
        d.assetVersion = [] { return std::string("test-assets"); };
        return d;
    }();

    // The first address is the account acted on and the second is the person signed in; giving
    // kUser twice means acting for oneself.
    http::Request signedIn(std::string method, std::string_view target) {
        http::Request r = http::Request::make(std::move(method), target);
        auth::setCaller(r, kUser, kUser, false);
        return r;
    }
    // Calls the handler's Page directly, without a route table, so the path matters only through
    // what the handler reads from it.
    http::ResponseWriter page(std::string_view path) {
        SettingsHandler h(templates(), deps);
        http::Request r = signedIn("GET", path);
        http::ResponseWriter w;
        sendReply(w, *h.Page(r));
        return w;
    }
    // Goes through the registered row and not straight to the handler, so the method rules of
    // /api/settings apply as well. The other handlers can be null or hold no config because only
    // the matching row is run.
    http::ResponseWriter update(std::string body, std::string method = "POST") {
        auto h = std::make_shared<const SettingsHandler>(templates(), deps);
        auto rows = shellRegistrations({std::make_shared<const RootHandler>(nullptr), h, nullptr, nullptr});
        http::Request r = signedIn(std::move(method), "/api/settings");
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        for (auto& row : rows)
            if (row.pattern == "/api/settings") row.handler(r, w);
        return w;
    }
    // Reads the record straight from the store, so a test sees what was saved and not what the
    // endpoint claims. An account that has saved nothing yet gets the defaults.
    store::UserSettings stored() {
        auto s = store::GetUserSettings(*db.pool(), kUser);
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : store::UserSettings{};
    }
};

TEST_F(ShellTest, FullPageInlinesTheStyleSheetAndOneBodyMirrorAfterHead) {
    ASSERT_TRUE(templates());
    auto w = page("/settings");
    ASSERT_EQ(w.status(), 200) << w.body();
    std::string body(w.body());
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(body.find("<style>\n"), std::string::npos);
    // With the styles inlined, the page must not link the sheet as well.
    EXPECT_EQ(body.find("/static/css/tailwind.css"), std::string::npos);
    EXPECT_EQ(countOf(body, tmpl::kBodyMirrorScript), 1u);
    // The two positions agree only when the script directly follows the first head tag. With the
    // script further down, the left search would find nothing and give npos.
    EXPECT_EQ(body.find("<head>\n" + std::string(tmpl::kBodyMirrorScript)), body.find("<head>"));
    EXPECT_NE(body.find(">Settings</h1>"), std::string::npos);
    EXPECT_NE(body.find("data-asset-version=\"test-assets\""), std::string::npos);
}

TEST_F(ShellTest, MissingContentTemplateAnswersContentRenderError) {
    http::Request r = signedIn("GET", "/mailbox/x/inbox");
    // The set has no content for the key mailbox, so pageReply has to answer with bare text and
    // not with a frame that has a hole in it.
    Reply reply = pageReply(*templates(), deps, r, "mailbox", {{"Email", kUser}});
    EXPECT_EQ(reply.status, 500);
    // The template engine's words stay in the log.
    EXPECT_EQ(reply.body, "Content render error\n");
    EXPECT_EQ(reply.body.find("<html"), std::string::npos);
}

// The opening tag of the page's document.
std::string shellHTMLTag(const std::string& body) {
    // Cutting out the tag keeps a dark class elsewhere in the page from counting. Both brackets
    // are included: with the opening one at 1 and the closing one at 8, 8 - 1 + 1 = 8 characters
    // are taken.
    const size_t open = body.find("<html");
    return open == std::string::npos ? std::string() : body.substr(open, body.find('>', open) - open + 1);
}

// A page hands the frame only its own fields: the theme and the settings are the acting
// account's, read by the frame (a delegator's when acting for one), or the ones the page hands on.
TEST_F(ShellTest, FrameTakesTheThemeAndSettingsOfTheActingAccount) {
    constexpr const char* kBoss = "boss@example.test";
    ASSERT_TRUE(store::CreateUser(*db.pool(), kBoss, "Boss", "sealed", false).ok());
    // An ASSERT inside a lambda returns from the lambda only, so a failed write is recorded but
    // the test runs on.
    auto setDark = [&](const char* email, bool dark, std::string_view signature) {
        ASSERT_TRUE(
            store::UpdateUserSettingsNotifying(*db.pool(), email, dark, signature, false, false, true, "desc").ok());
    };
    // Changed in memory and never saved, so its dark theme and signature can reach the page only
    // through PageOptions.
    store::UserSettings handed = stored();
    handed.DarkMode = true;
    handed.Signature = "Handed on";
    // In the first four cases the two accounts have opposite themes, so reading the wrong one
    // fails. In the last both are light in the store and only the record handed on is dark.
    struct Case {
        std::string name;
        bool userDark, bossDark;
        bool delegated;
        const store::UserSettings* handedOn;
        bool wantDark;
        std::string wantSignature;
    } cases[] = {
        {"dark account", true, false, false, nullptr, true, "Alice sig"},
        {"light account", false, true, false, nullptr, false, "Alice sig"},
        {"acting for a dark delegator", false, true, true, nullptr, true, "Boss sig"},
        {"acting for a light delegator", true, false, true, nullptr, false, "Boss sig"},
        {"settings handed on", false, false, false, &handed, true, "Handed on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setDark(kUser, c.userDark, "Alice sig");
        setDark(kBoss, c.bossDark, "Boss sig");
        http::Request r = signedIn("GET", "/settings");
        // Replaces the caller set by signedIn: the boss is now the account acted on. The Email
        // field stays kUser, so a theme picked by that field would be the wrong one.
        if (c.delegated) auth::setCaller(r, kBoss, kUser, false);
        const PageOptions opts{.settings = c.handedOn};

        Reply full =
            pageReply(*templates(), deps, r, "settings", {{"Email", kUser}, {"AppScope", ""}, {"BackURL", ""}}, opts);
        ASSERT_EQ(full.status, 200) << full.body;
        EXPECT_EQ(shellHTMLTag(full.body).find("class=\"dark\"") != std::string::npos, c.wantDark)
            << shellHTMLTag(full.body);
        // The content reads the same record: the dark-mode switch and the signature.
        Reply fragment = fragmentReply(*templates(), deps, r, "settings",
                                       {{"Email", kUser}, {"AppScope", ""}, {"BackURL", ""}}, opts);
        ASSERT_EQ(fragment.status, 200) << fragment.body;
        // The switch must be on exactly when the dark theme is wanted, in the full page and in the
        // fragment alike. If frame and content read different records, they would disagree here.
        for (const std::string& body : {full.body, fragment.body}) {
            EXPECT_EQ(body.find("id=\"settings-dark-mode\" data-setting=\"dark_mode\" class=\"qv-switch\" checked") !=
                          std::string::npos,
                      c.wantDark);
            EXPECT_NE(body.find(c.wantSignature), std::string::npos);
        }
    }
}

TEST_F(ShellTest, ViewAndSettingsLinkFollowThePageKeyAndScope) {
    // An unknown key falls back to the messages view. The settings page has no view of its own:
    // without a scope it is empty, and with the scope chat it behaves like the chat page, hidden
    // sidebar included. Mail keys use the plain settings link, while the applications get one
    // below it, such as /settings/files.
    struct Case {
        std::string key, scope, view, settingsURL;
        bool hidden;
    } cases[] = {
        {"unknown", "", "messages", "/settings", false},
        {"mailbox", "", "messages", "/settings", false},
        {"settings", "", "", "/settings", false},
        {"settings", "chat", "chat", "/settings/chat", true},
        {"chat", "", "chat", "/settings/chat", true},
        {"files", "", "files", "/settings/files", false},
        {"contacts", "", "contacts", "/settings/contacts", false},
    };
    for (const auto& c : cases) {
        http::Request r = signedIn("GET", "/");
        // The scope arrives as a field of the page's record, not as an argument of its own.
        auto d = appShellData(deps, r, c.key, tmpl::Value::record({{"AppScope", c.scope}}), "");
        SCOPED_TRACE(c.key + "/" + c.scope);
        EXPECT_EQ(d.find("SidebarView")->text(), c.view);
        EXPECT_EQ(d.find("SettingsURL")->text(), c.settingsURL);
        EXPECT_EQ(d.find("HideSidebar")->boolean(), c.hidden);
    }
}

// The counts go with the mail sidebar: the mail pages and the settings and delegates pages that
// show it; the other applications' pages have none.
TEST_F(ShellTest, OutboxHighlightsItselfAndCountsGoWithTheMailSidebar) {
    http::Request r = signedIn("GET", "/");
    // The same record goes to each page key, so the differences below come from the key alone.
    auto rec = tmpl::Value::record({{"CurrentLabelSlug", "inbox"}, {"TotalUnread", 7}, {"TotalRead", 3}});
    // The record says inbox, and the key outbox has to win over it.
    auto outbox = appShellData(deps, r, "outbox", rec, "");
    EXPECT_EQ(outbox.find("CurrentLabelSlug")->text(), "outbox");
    EXPECT_EQ(outbox.find("TotalUnread")->integer(), 7);
    // These pages are no mail folder, so the record's inbox is dropped while its counts of 7 and 3
    // stay.
    for (const char* key : {"settings", "delegates"}) {
        auto page = appShellData(deps, r, key, rec, "");
        EXPECT_EQ(page.find("CurrentLabelSlug")->text(), "") << key;
        EXPECT_EQ(page.find("TotalUnread")->integer(), 7) << key;
        EXPECT_EQ(page.find("TotalRead")->integer(), 3) << key;
    }
    // Here the counts in the record must be ignored and come out as 0.
    for (const char* key : {"calendar", "files", "chat"}) {
        auto page = appShellData(deps, r, key, rec, "");
        EXPECT_EQ(page.find("TotalUnread")->integer(), 0) << key;
        EXPECT_EQ(page.find("TotalRead")->integer(), 0) << key;
    }
}

TEST_F(ShellTest, BadgesShowNinetyNinePlusFromOneHundred) {
    // 100 is the first count shown as 99+, and 99 is the last shown in full. No source is set for
    // mail, so its badge holds 0 and is hidden.
    deps.chatUnread = [](std::string_view) { return int64_t{100}; };
    deps.calendarToday = [](std::string_view) { return int64_t{99}; };
    std::string body(page("/settings").body());
    EXPECT_NE(body.find("data-badge=\"chat\" >99+<"), std::string::npos) << "chat badge";
    EXPECT_NE(body.find("data-badge=\"cal\" >99<"), std::string::npos) << "calendar badge";
    EXPECT_NE(body.find("data-badge=\"mail\" hidden>0<"), std::string::npos) << "mail badge";
}

TEST_F(ShellTest, DelegatedViewHidesSwitcherSettingsAndSignOut) {
    SettingsHandler h(templates(), deps);
    http::Request r = signedIn("GET", "/settings");
    // Caller and delegation are set separately and name the same pair. No account is created for
    // the boss in this test, so the page has to render without one.
    auth::setCaller(r, "boss@example.test", kUser, false);
    auth::setDelegation(r, {"boss@example.test", kUser, {"read", "send"}});
    http::ResponseWriter w;
    sendReply(w, *h.Page(r));
    std::string body(w.body());
    ASSERT_EQ(w.status(), 200) << body;
    EXPECT_EQ(body.find("id=\"app-switcher\""), std::string::npos);
    EXPECT_EQ(body.find("Sign out"), std::string::npos);
    EXPECT_EQ(body.find("href=\"/settings/delegates\""), std::string::npos);
    EXPECT_NE(body.find("Acting on behalf of <strong>boss@example.test</strong>"), std::string::npos);
    EXPECT_NE(body.find("Back to my mailbox"), std::string::npos);

    // A control on the user's own page: the words Sign out do appear there, so their absence above
    // comes from the delegation.
    auto plain = page("/settings");
    EXPECT_NE(std::string(plain.body()).find("Sign out"), std::string::npos);
}

TEST_F(ShellTest, SettingsScopesShowOnlyTheirSections) {
    // The two pages are opposites: chat has a back link and no signature section, while filters
    // belongs to no application and so has the signature section and no back link.
    std::string chat(page("/settings/chat").body());
    EXPECT_NE(chat.find("← Back to Chat"), std::string::npos);
    EXPECT_NE(chat.find("href=\"/chat\""), std::string::npos);
    EXPECT_NE(chat.find("data-section=\"attachments\""), std::string::npos);
    EXPECT_EQ(chat.find("data-section=\"signature\""), std::string::npos);
    std::string filters(page("/settings/filters").body());
    EXPECT_NE(filters.find("data-section=\"signature\""), std::string::npos);
    EXPECT_EQ(filters.find("Back to"), std::string::npos);
}

TEST_F(ShellTest, FragmentRequestsGetTheSettingsContentAlone) {
    SettingsHandler h(templates(), deps);
    for (const char* hx : {"true", "True", "1"}) {
        http::Request r = signedIn("GET", "/settings/chat");
        r.headers.set("HX-Request", hx);
        http::ResponseWriter w;
        sendReply(w, *h.Page(r));
        std::string body(w.body());
        ASSERT_EQ(w.status(), 200) << body;
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(body.find("id=\"settings-page\""), std::string::npos);
        EXPECT_NE(body.find("← Back to Chat"), std::string::npos);
        // Only the exact value makes a fragment request.
        const bool fragment = std::string_view(hx) == "true";
        // Each comparison sets two conditions equal: the frame is absent exactly when a fragment
        // was asked for, so the values True and 1 must yield the full page.
        EXPECT_EQ(body.find("<html") == std::string::npos, fragment) << hx;
        EXPECT_EQ(body.find("id=\"sidebar\"") == std::string::npos, fragment) << hx;
    }
}

TEST_F(ShellTest, AccountMenuListsTheAccountsDelegatedToTheUser) {
    auto& pool = *db.pool();
    ASSERT_TRUE(store::CreateUser(pool, "boss@example.test", "Big Boss", "sealed", false).ok());
    // An account without a display name must still be listed, by its address.
    ASSERT_TRUE(store::CreateUser(pool, "peer@example.test", "", "sealed", false).ok());
    for (const char* from : {"boss@example.test", "peer@example.test"})
        ASSERT_TRUE(pool.exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                              from, kUser, R"(["read"])")
                        .ok());
    // Has to be set before page is called, since that is when the handler is made from deps.
    deps.delegatedAccounts = storeDelegatedAccounts(db.handle());
    std::string body(page("/settings").body());
    EXPECT_NE(body.find("Delegated Mailboxes"), std::string::npos);
    EXPECT_NE(body.find("data-target-email=\"boss@example.test\""), std::string::npos);
    EXPECT_NE(body.find("Big Boss"), std::string::npos);
    EXPECT_NE(body.find("data-target-email=\"peer@example.test\""), std::string::npos);

    // The guards' lookup: the stored permissions, none for a pair without a row.
    auto lookup = storeDelegationLookup(db.handle());
    auto found = lookup("boss@example.test", kUser);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->value_or(""), R"(["read"])");
    // The order is delegator, then delegate. The reversed pair has no row and gives an empty
    // value, so a grant does not work in both directions.
    EXPECT_FALSE(lookup(kUser, "boss@example.test")->has_value());
}

TEST(ShellParse, SettingsAppByPathPrefix) {
    struct Case {
        const char* path;
        const char* scope;
        const char* back;
    } cases[] = {{"/settings", "", ""},
                 {"/settings/filters", "", ""},
                 {"/settings/chat", "chat", "/chat"},
                 {"/settings/calendar", "calendar", "/calendar"},
                 {"/settings/notes", "notes", "/notes"},
                 {"/settings/contacts", "contacts", "/contacts"}};
    for (const auto& c : cases) {
        // Only the application paths yield a scope and a back link. /settings/filters looks the
        // same in form but yields neither, like the bare path.
        auto app = parseSettingsApp(c.path);
        EXPECT_EQ(app.AppScope, c.scope) << c.path;
        EXPECT_EQ(app.BackURL, c.back) << c.path;
    }
}

TEST_F(ShellTest, GetSettingsCreatesDefaults) {
    // Nothing was saved for the account before this, so the values below are the defaults.
    auto w = update("", "GET");
    ASSERT_EQ(w.status(), 200);
    auto j = nlohmann::json::parse(std::string(w.body()));
    EXPECT_EQ(j["email"], kUser);
    EXPECT_EQ(j["dark_mode"], true);
    EXPECT_EQ(j["chat_sound"], "ping");
    EXPECT_EQ(j["sort_order"], "desc");
    EXPECT_EQ(std::string(w.body()).back(), '\n');
}

TEST_F(ShellTest, UpdateRefusesWrongTypesAndStoresNothing) {
    // In the first body chat_sound is valid and only dark_mode has the wrong type. The update is
    // all or nothing, so pop must not be stored either.
    for (const char* body : {R"({"dark_mode":"false","chat_sound":"pop"})", R"({"chat_sound":5})", "[1]", "", "nope"}) {
        auto w = update(body);
        EXPECT_EQ(w.status(), 400) << body;
        EXPECT_EQ(std::string(w.body()), "{\"error\":\"Invalid request\"}\n") << body;
    }
    EXPECT_EQ(stored().ChatSound, "ping");
    EXPECT_TRUE(stored().DarkMode);
}

TEST_F(ShellTest, UpdateNormalisesValues) {
    // Gives the account a signature that the empty one in the next request must not erase.
    ASSERT_EQ(update(R"({"signature":"<b>Al</b>"})").status(), 200);
    // Unknown values are no error: the record simply ends up with ping, all and desc. Case
    // matters, so ASC does not become asc.
    auto w =
        update(R"({"chat_sound":"loud","chat_notify_scope":"DM","sort_order":"ASC","dark_mode":false,"signature":""})");
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(std::string(w.body()), "{\"success\":true}\n");
    auto s = stored();
    EXPECT_EQ(s.ChatSound, "ping");
    EXPECT_EQ(s.ChatNotifyScope, "all");
    EXPECT_EQ(s.SortOrder, "desc");
    EXPECT_FALSE(s.DarkMode);
    EXPECT_EQ(s.Signature, "<b>Al</b>");
    // null and an empty object carry no fields and still succeed, although an array or a body that
    // is not JSON is refused.
    EXPECT_EQ(update("null").status(), 200);
    EXPECT_EQ(update("{}").status(), 200);
    // The exact spellings asc and pop are accepted and stored, so the results above come from the
    // values sent and not from fields that cannot change.
    EXPECT_EQ(update(R"({"sort_order":"asc","chat_sound":"pop"})").status(), 200);
    EXPECT_EQ(stored().SortOrder, "asc");
    EXPECT_EQ(stored().ChatSound, "pop");
}

TEST_F(ShellTest, SettingsEndpointNeverChangesStateOnReadMethods) {
    // The same body that would switch dark mode off by POST has no effect with GET, which answers
    // 200 as a plain read.
    auto w = update(R"({"dark_mode":false})", "GET");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(stored().DarkMode);
    EXPECT_EQ(update(R"({"dark_mode":false})", "OPTIONS").status(), 405);
    EXPECT_TRUE(stored().DarkMode);
}

TEST(ShellRoot, RedirectsByCookie) {
    auto cfg = std::make_shared<config::Config>();
    cfg->JWTSecret = "0123456789abcdef0123456789abcdef-test-secret";
    // The handler and the token share one config, so the token is signed with the secret the
    // handler checks against.
    RootHandler root(cfg);
    auto token = auth::GenerateWebToken(kUser, 0, *cfg);
    ASSERT_TRUE(token.ok());
    // A good token leads to the user's inbox, while a missing or forged one leads to the login
    // page with the same 303. An unknown path gives 404 even with a good token.
    struct Case {
        std::string target, cookie;
        int status;
        std::string location;
    } cases[] = {{"/", "authToken=" + *token, 303, std::string("/mailbox/") + kUser + "/inbox"},
                 {"/", "", 303, "/login"},
                 {"/", "authToken=forged.token.value", 303, "/login"},
                 {"/nowhere", "authToken=" + *token, 404, ""}};
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", c.target);
        if (!c.cookie.empty()) r.headers.add("Cookie", c.cookie);
        http::ResponseWriter w;
        sendReply(w, *root.ServeHTTP(r));
        EXPECT_EQ(w.status(), c.status) << c.target << " " << c.cookie;
        // For the 404 the expected text is empty, meaning that no Location was sent.
        EXPECT_EQ(w.header().get("Location"), c.location) << c.target;
    }
}

TEST(ShellVersion, AnswersTheBuildVersion) {
    http::Request r = http::Request::make("GET", "/api/version");
    http::ResponseWriter w;
    sendReply(w, *VersionAPI(r));
    // Compared to the last byte: unlike the settings answers, this one ends without a newline.
    EXPECT_EQ(std::string(w.body()), "{\"version\":\"" + config::Version + "\"}");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
}

TEST(ShellSetup, PageOnlyWithoutDatabase) {
    for (bool configured : {false, true}) {
        auto env = [configured](std::string_view key) -> std::optional<std::string> {
            // Neither file exists in either round, so DB_HOST alone decides whether a database is
            // configured.
            if (key == "SETUP_PATH" || key == "DBCONFIG_PATH") return "/nonexistent/qv-shell-test.json";
            if (key == "DB_HOST" && configured) return "127.0.0.1";
            return std::nullopt;
        };
        auto setup = SetupHandler::loadEmbedded(env);
        ASSERT_TRUE(setup.ok());
        http::Request r = http::Request::make("GET", "/setup");
        http::ResponseWriter w;
        sendReply(w, *(*setup)->Page(r));
        // Once a database is configured the setup page must not be offered, so the visitor is sent
        // to the login.
        if (configured) {
            EXPECT_EQ(w.status(), 303);
            EXPECT_EQ(w.header().get("Location"), "/login");
        } else {
            EXPECT_EQ(w.status(), 200);
            EXPECT_NE(std::string(w.body()).find("Set up Quorvane"), std::string::npos);
            EXPECT_NE(std::string(w.body()).find("<style>"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qv::web::shell_test
