// The web core's small pages: "/" (to the inbox or the sign-in page), /api/version, the
// account settings (page per application scope, read and update endpoint) and the first-run
// setup page. Handlers hold only immutable values and run on any request thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/guards.hpp"
#include "config/config.hpp"
#include "embed/embed.hpp"
#include "web/routes.hpp"
#include "web/shell.hpp"

namespace qv::web {

struct SettingsApp {
    std::string AppScope;  // "", "chat", "calendar", "notes", "contacts"
    std::string BackURL;   // "" for mail
};
// The first rule whose prefix begins the path wins; anything else is the mail scope.
SettingsApp parseSettingsApp(std::string_view path);

class RootHandler {
public:
    explicit RootHandler(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
    // "/" exactly: 303 to /mailbox/<account>/inbox for a valid authToken cookie, else to
    // /login. Any other path (the route table's catch-all) answers 404.
    void ServeHTTP(http::Request& r, http::ResponseWriter& w) const;

private:
    std::shared_ptr<const config::Config> cfg_;
};

// {"version":"<build version>"}, no white space and no line feed.
void VersionAPI(http::Request& r, http::ResponseWriter& w);

class SettingsHandler {
public:
    SettingsHandler(std::shared_ptr<const ShellTemplates> shell, ShellDeps deps)
        : shell_(std::move(shell)), deps_(std::move(deps)) {}
    void GetSettings(http::Request& r, http::ResponseWriter& w) const;
    // Body: one JSON object (null counts as {}); a member of the wrong type answers 400
    // "Invalid request" before anything is stored. Writes are separate statements.
    void UpdateSettings(http::Request& r, http::ResponseWriter& w) const;
    void Page(http::Request& r, http::ResponseWriter& w) const;

private:
    std::shared_ptr<const ShellTemplates> shell_;
    ShellDeps deps_;
};

class SetupHandler {
public:
    // The page text is rendered once here; env decides DBConfigured per request.
    SetupHandler(std::string pageText, config::EnvLookup env) : page_(std::move(pageText)), env_(std::move(env)) {}
    // The registry's "pages/setup.html", which takes no data.
    static Result<std::shared_ptr<const SetupHandler>> from(const Views& views, config::EnvLookup env);
    static Result<std::shared_ptr<const SetupHandler>> loadEmbedded(config::EnvLookup env);
    // 303 to /login once a database is configured; else the page as rendered at start.
    void Page(http::Request& r, http::ResponseWriter& w) const;

private:
    std::string page_;
    config::EnvLookup env_;
};

// The delegation store's readers on the given store: the accounts delegated to the signed-in
// user for the shell's account menu (empty on any failure), and the guards' lookup of one
// delegation (store failures returned, so the guards fail closed).
tmpl::Value storeDelegatedAccounts(sql::Pool& db, std::string_view sessionEmail);
std::function<tmpl::Value(std::string_view sessionEmail)> storeDelegatedAccounts(std::shared_ptr<store::Handle> store);
auth::DelegationLookup storeDelegationLookup(std::shared_ptr<store::Handle> store);
// The shell's badges read from the store: the signed-in user's unread chat messages, and the
// account's events overlapping the rest of today in the display zone (0 on any failure).
int64_t storeChatUnread(sql::Pool& db, std::string_view sessionEmail);
int64_t storeCalendarToday(sql::Pool& db, std::string_view email, Time now);

// The setup page's own requests, answered only while no database is configured (else 404, as
// if unregistered): POST /api/setup/test-db, /api/setup/test-imap and /api/setup/test-smtp
// (a connection test of the form's settings), POST /api/setup/install and GET
// /api/setup/progress. The installation opens the chosen database, creates its tables and then
// writes setup.json (owner-only; refused when one exists already) with a fresh session secret,
// one step at a time on a thread of its own; progress is {"step","total","label","status"
// ("idle", "running", "done" or "error"),"error"}. Replies carry {"success":true} or {"error":…}.
class SetupAPI {
public:
    explicit SetupAPI(config::EnvLookup env);
    ~SetupAPI();
    SetupAPI(const SetupAPI&) = delete;
    SetupAPI& operator=(const SetupAPI&) = delete;

    void ServeHTTP(http::Request& r, http::ResponseWriter& w) const;

private:
    struct State;
    config::EnvLookup env_;
    std::unique_ptr<State> state_;
};

struct ShellRouteHandlers {
    std::shared_ptr<const RootHandler> root;
    std::shared_ptr<const SettingsHandler> settings;
    std::shared_ptr<const SetupHandler> setup;
    std::shared_ptr<const SetupAPI> setupAPI;  // optional: without it /api/setup/ is not registered
};

// Open: "/", "/api/version", "/setup", "/api/setup/" (sub-paths). Session guard (delegated use none): "/settings",
// "/settings/chat|calendar|notes|contacts|filters" (the page) and "/api/settings" (GET and
// HEAD read; POST, PUT, PATCH and DELETE update; anything else 405).
std::vector<Registration> shellRegistrations(const ShellRouteHandlers& h);

}  // namespace qv::web
