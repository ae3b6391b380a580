/*
 * Answers the web core's small requests (root redirect, version, account settings, first-run
 * setup) and builds the route table that ties them to paths and guards. Settings requests take the
 * account from the request's auth context and go through the store's pool; an update is decoded
 * and checked in full before its first write. Setup requests are decoded into one form shared by
 * the connection tests and the installation. The installation runs on a worker thread and reports
 * through a mutex-guarded state that the progress request reads. The store lookups supply
 * delegated accounts and badge counts for the shell.
 */
#include "web/shell_handlers.hpp"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "auth/context.hpp"
#include "auth/tokens.hpp"
#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "setup/probe.hpp"
#include "store/badge_counts.hpp"
#include "store/calendar/events.hpp"
#include "store/chat/messages.hpp"
#include "store/column_text.hpp"
#include "store/delegations.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "util/crypto.hpp"
#include "util/file_write.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/records_json.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

// 1 << 20 is 1048576 bytes, the bound handed to readAll for a settings body; a failed read is
// answered like malformed JSON, with 400.
constexpr uint64_t kSettingsBodyLimit = 1 << 20;

void settingsJSONError(http::ResponseWriter& w, std::string_view message, int status) {
    http::writeError(w, json::encode(nlohmann::json{{"error", message}}, {.trailingNewline = false}), status);
}

// The update request after type checks; absent and null members stay empty.
struct SettingsUpdate {
    std::optional<std::string> chatSound, chatNotifyScope, chatUploadTypes, signature, sortOrder;
    std::optional<bool> darkMode, calendarNewTab, contactsNewTab, notificationsEnabled;
};

// The first JSON value of the body; nullopt when it is not an object or null, or a member
// has the wrong type.
std::optional<SettingsUpdate> decodeSettingsUpdate(const std::string& body) {
    // Stream extraction stops after one complete value, so {"dark_mode":true} followed by other
    // text is still accepted. An empty body makes it throw and ends as nullopt.
    nlohmann::json j;
    try {
        std::istringstream in(body);
        in >> j;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    SettingsUpdate u;
    if (j.is_null()) return u;
    if (!j.is_object()) return std::nullopt;
    // Returns false for a wrong type alone; an absent or null member returns true and leaves out
    // empty, which UpdateSettings later reads as "keep what is stored".
    auto text = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto flag = [&](const char* key, std::optional<bool>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    // The chain stops at the first member of a wrong type. Members already copied into u are
    // dropped with it, so the caller never sees half a request.
    if (!text("chat_sound", u.chatSound) || !text("chat_notify_scope", u.chatNotifyScope) ||
        !text("chat_upload_types", u.chatUploadTypes) || !text("signature", u.signature) ||
        !text("sort_order", u.sortOrder) || !flag("dark_mode", u.darkMode) ||
        !flag("calendar_new_tab", u.calendarNewTab) || !flag("contacts_new_tab", u.contactsNewTab) ||
        !flag("notifications_enabled", u.notificationsEnabled))
        return std::nullopt;
    return u;
}

}  // namespace

// Maps a settings path to its application by prefix: "/settings/chat" gives scope "chat" and back
// link "/chat", while "/settings" and "/settings/filters" match no entry and give two empty
// strings. A deeper path such as "/settings/chat/x" still counts as chat.
SettingsApp parseSettingsApp(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kScopes[] = {{"/settings/chat", "chat"},
                                                                                {"/settings/calendar", "calendar"},
                                                                                {"/settings/notes", "notes"},
                                                                                {"/settings/contacts", "contacts"}};
    for (const auto& [prefix, scope] : kScopes)
        if (path.starts_with(prefix)) return {std::string(scope), "/" + std::string(scope)};
    return {};
}

void RootHandler::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
    if (r.path != "/") return http::notFound(w);
    // A missing cookie, a null configuration, a token that does not resolve and an empty address
    // all fall through to the sign-in redirect below.
    if (auto token = r.cookie("authToken"); token && cfg_) {
        auto email = auth::ResolveEmail(*token, *cfg_);
        if (email && !email->empty()) return http::redirect(r, w, "/mailbox/" + *email + "/inbox", 303);
    }
    http::redirect(r, w, "/login", 303);
}

void VersionAPI(http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(json::encode(nlohmann::ordered_json{{"version", config::Version}}, {.trailingNewline = false}));
}

void SettingsHandler::GetSettings(http::Request& r, http::ResponseWriter& w) const {
    auto s = store::GetUserSettings(*deps_.store->pool(), auth::GetEmail(r));
    if (!s) return settingsJSONError(w, "Failed to load settings", 500);
    http::writeJSON(w, 200, web::toJSON(*s));
}

// Applies a partial update: the three chat settings have a store call each, the remaining ones are
// merged with the stored values and written together. The first failure ends the request with 500,
// and what was stored before it stays.
void SettingsHandler::UpdateSettings(http::Request& r, http::ResponseWriter& w) const {
    auto body = r.body->readAll(kSettingsBodyLimit);
    std::optional<SettingsUpdate> u;
    if (body) u = decodeSettingsUpdate(*body);
    if (!u) return settingsJSONError(w, "Invalid request", 400);
    // The length is measured on the normalized list, not on the text as sent. It has to come
    // before the first write, so that a 400 means nothing was changed.
    if (u->chatUploadTypes)
        if (auto over = store::tooLongFor("chat_upload_types", store::NormalizeChatUploadTypes(*u->chatUploadTypes),
                                          store::kChatUploadTypesChars))
            return settingsJSONError(w, *over, 400);

    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
    if (u->chatSound && !store::UpdateUserSettingsChatSound(*pool, email, *u->chatSound))
        return settingsJSONError(w, "Failed to update", 500);
    if (u->chatNotifyScope && !store::UpdateUserSettingsChatNotifyScope(*pool, email, *u->chatNotifyScope))
        return settingsJSONError(w, "Failed to update", 500);
    if (u->chatUploadTypes && !store::UpdateUserSettingsChatUploadTypes(*pool, email, *u->chatUploadTypes))
        return settingsJSONError(w, "Failed to update", 500);

    // An empty signature counts as not sent: {"signature":""} alone causes no write and the stored
    // signature stays.
    const bool newSignature = u->signature && !u->signature->empty();
    if (u->darkMode || u->calendarNewTab || u->contactsNewTab || u->notificationsEnabled || u->sortOrder ||
        newSignature) {
        // The store call below takes all six values at once, so those not sent are filled in from
        // the current row. With {"dark_mode":true} DarkMode becomes true and the other five are
        // written back as read. If the read fails nothing is written, since there would be no
        // values to fill the gaps with.
        auto cur = store::GetUserSettings(*pool, email);
        if (!cur) return settingsJSONError(w, "Failed to load settings", 500);
        Status st = store::UpdateUserSettingsNotifying(
            *pool, email, u->darkMode.value_or(cur->DarkMode), newSignature ? *u->signature : cur->Signature,
            u->calendarNewTab.value_or(cur->CalendarNewTab), u->contactsNewTab.value_or(cur->ContactsNewTab),
            u->notificationsEnabled.value_or(cur->NotificationsEnabled),
            u->sortOrder ? store::NormalizeSort(*u->sortOrder) : cur->SortOrder);
        if (!st) return settingsJSONError(w, "Failed to update", 500);
    }
    // Also reached when there was nothing to store: a body of {} or null answers success without a
    // settings read or write.
    w.writeHeader(200);
    w.write(json::encode(nlohmann::ordered_json{{"success", true}}));
}

// Builds the settings page for the scope found in the path. A failed settings read does not fail
// the page: it renders with an empty Settings value and the light theme.
void SettingsHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    tmpl::Value settings;
    bool dark = false;
    SettingsApp app = parseSettingsApp(r.path);
    mailview::SidebarReads side;
    {
        // The block ends this reference to the pool before rendering starts; what the template
        // needs has been copied into values by then.
        const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
        if (auto s = store::GetUserSettings(*pool, email)) {
            settings = settingsValue(*s);
            dark = s->DarkMode;
        }
        // Another application's settings hide the mail sidebar: its counts would go unseen.
        if (app.AppScope.empty()) {
            // Mail scope needs labels and counts. In the other scopes the labels alone are read,
            // and the counts keep their initial values.
            side = mailview::readSidebar(*pool, email);
        } else if (auto l = store::GetLabels(*pool, email)) {
            side.labels = labelsValue(*l);
        }
    }
    tmpl::Value page = tmpl::Value::record({{"Email", email},
                                            {"Labels", side.labels},
                                            {"TotalUnread", side.totalUnread},
                                            {"TotalRead", side.totalRead},
                                            {"DarkMode", dark},
                                            {"IsAdmin", auth::GetIsAdmin(r)},
                                            {"Settings", settings},
                                            {"AppScope", app.AppScope},
                                            {"BackURL", app.BackURL}});
    // A fragment request gets the content part by itself; any other request gets it inside the
    // full application shell. Both use the same page record, so a new template value is added
    // once, above.
    if (isFragmentRequest(r)) return renderContentFragment(*shell_, w, "settings", page);
    renderAppShell(*shell_, deps_, r, w, "settings", page);
}

// Renders the setup template with an empty value and keeps only the text, so the handler does not
// depend on views afterwards. A rendering error goes back to the caller instead of surfacing at
// the first request.
Result<std::shared_ptr<const SetupHandler>> SetupHandler::from(const Views& views, config::EnvLookup env) {
    auto text = views.setup().render(views.setup().name(), tmpl::Value());
    if (!text) return text.error();
    return std::make_shared<const SetupHandler>(std::move(*text), std::move(env));
}

Result<std::shared_ptr<const SetupHandler>> SetupHandler::loadEmbedded(config::EnvLookup env) {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    // The loaded views live until this call returns, which is long enough because from() copies
    // nothing but the rendered text out of them.
    return from(**views, std::move(env));
}

void SetupHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    if (config::DBConfigured(env_)) return http::redirect(r, w, "/login", 303);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(page_);
}

// A failed read and an account without delegations look the same to the caller: an empty list,
// never an error value.
tmpl::Value storeDelegatedAccounts(sql::Pool& db, std::string_view sessionEmail) {
    std::vector<tmpl::Value> out;
    auto accounts = store::GetDelegatedAccounts(db, sessionEmail);
    if (!accounts) return tmpl::Value(std::move(out));
    for (const store::DelegatedAccount& a : *accounts)
        out.push_back(
            tmpl::Value::record({{"Email", a.Email}, {"DisplayName", a.DisplayName}, {"Permissions", a.Permissions}}));
    return tmpl::Value(std::move(out));
}

int64_t storeChatUnread(sql::Pool& db, std::string_view sessionEmail) {
    return store::ChatUnreadTotal(db, sessionEmail);
}

// Counts from now to the end of that day in the display zone: at 15:00 there, the window is the
// remaining nine hours. The zone matters because the same instant can belong to different days
// elsewhere.
int64_t storeCalendarToday(sql::Pool& db, std::string_view email, Time now) {
    return store::CountTodaysUpcomingEvents(db, email, now, calendar::EndOfDay(now, config::DisplayZone())).value_or(0);
}

// The returned function shares ownership of the store handle and asks it for the pool on each
// call, so it does not hold on to the pool that was current when the function was made.
std::function<tmpl::Value(std::string_view)> storeDelegatedAccounts(std::shared_ptr<store::Handle> store) {
    return [store = std::move(store)](std::string_view sessionEmail) {
        return storeDelegatedAccounts(*store->pool(), sessionEmail);
    };
}

// Three outcomes reach the guard: an error, an empty optional and a string. They must stay apart,
// because turning an error into an empty optional would hide a store failure.
auth::DelegationLookup storeDelegationLookup(std::shared_ptr<store::Handle> store) {
    return [store = std::move(store)](const std::string& delegator,
                                      const std::string& delegate) -> Result<std::optional<std::string>> {
        return store::HasDelegation(*store->pool(), delegator, delegate);
    };
}

namespace {

constexpr uint64_t kSetupBodyLimit = 64 * 1024;
// Reported as "total" by the progress request. It has to match the highest step number the install
// worker sets, so a new stage there means a new value here.
constexpr int kSetupSteps = 3;

void setupFail(http::ResponseWriter& w, int status, std::string_view message) {
    http::writeJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

// The form's settings after the checks the page cannot be trusted with.
struct SetupForm {
    bool sqlite = false;
    std::string dbHost, dbName, dbUser, dbPass, dbFile;
    int64_t dbPort = 3306;
    std::string imapHost, smtpHost;
    int64_t imapPort = 993, smtpPort = 587;
    bool imapTLS = true, smtpTLS = true;
    std::string origin, tlsDomains, tlsEmail;
    bool tlsStaging = false;
    int64_t listenPort = 5174, syncInterval = 300;
    std::string attachmentsDir;
    bool spamLogs = false;
};

// Takes the full 64-bit number, so that a value like 65537 is refused as it stands instead of
// being narrowed to 1 first. 0 and 65536 fail, 1 and 65535 pass.
bool setupValidPort(int64_t p) { return p >= 1 && p <= 65535; }

// The page's JSON; nullopt with the reason when it does not hold what the step needs.
Result<SetupForm> decodeSetupForm(const std::string& body) {
    // Parses without exceptions: bad JSON comes back as a discarded value. Unlike the settings
    // decoder this one takes the whole body, so text after the object makes it invalid.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("Invalid request");
    SetupForm f;
    // A missing section, or one that is not an object, reads as an empty object, so its members
    // get their defaults. The empty object is static because a reference to it is returned.
    auto obj = [&](const char* key) -> const nlohmann::json& {
        static const nlohmann::json empty = nlohmann::json::object();
        auto it = j.find(key);
        return it != j.end() && it->is_object() ? *it : empty;
    };
    auto str = [](const nlohmann::json& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? text::trimSpace(it->get<std::string>()) : std::string();
    };
    // Accepts JSON integers alone: 993 is taken, while "993" and 993.0 give the default. Callers
    // that need a port pass 0 as the default, which the range check then rejects.
    auto num = [](const nlohmann::json& o, const char* key, int64_t dflt) {
        auto it = o.find(key);
        return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
    };
    auto flag = [](const nlohmann::json& o, const char* key, bool dflt) {
        auto it = o.find(key);
        return it != o.end() && it->is_boolean() ? it->get<bool>() : dflt;
    };
    // The database section is checked here for every action, so a mail server test also needs a
    // complete one. The driver is compared exactly: "SQLite" is refused, "sqlite" is accepted.
    const auto& db = obj("database");
    const std::string driver = str(db, "driver");
    if (driver != "mysql" && driver != "sqlite") return Error("Choose MariaDB/MySQL or SQLite");
    f.sqlite = driver == "sqlite";
    if (f.sqlite) {
        f.dbFile = str(db, "file");
        if (f.dbFile.empty()) return Error("SQLite file required");
    } else {
        f.dbHost = str(db, "host");
        f.dbPort = num(db, "port", 0);
        f.dbName = str(db, "name");
        f.dbUser = str(db, "user");
        // Read without str() because that trims, and spaces at either end may belong to the
        // password. It may be empty: the check below does not ask for it.
        auto pw = db.find("password");
        if (pw != db.end() && pw->is_string()) f.dbPass = pw->get<std::string>();  // as typed
        if (f.dbHost.empty() || f.dbName.empty() || f.dbUser.empty())
            return Error("Database host, name and user required");
        if (!setupValidPort(f.dbPort)) return Error("Database port must be 1 to 65535");
    }
    // Mail settings are read but not judged here, so that a database test works before they are
    // filled in. The actions that need them call setupMailServerComplete.
    const auto& imap = obj("imap");
    f.imapHost = str(imap, "host");
    f.imapPort = num(imap, "port", 0);
    f.imapTLS = flag(imap, "tls", true);
    const auto& smtp = obj("smtp");
    f.smtpHost = str(smtp, "host");
    f.smtpPort = num(smtp, "port", 0);
    f.smtpTLS = flag(smtp, "tls", true);
    f.origin = str(j, "public_origin");
    const auto& tls = obj("autotls");
    f.tlsDomains = str(tls, "domains");
    f.tlsEmail = str(tls, "email");
    f.tlsStaging = flag(tls, "staging", false);
    // These two fall back to usable defaults when absent. A number out of range is no error
    // either: setupFileText leaves it out of the file.
    f.listenPort = num(j, "listen_port", 5174);
    f.syncInterval = num(j, "sync_interval", 300);
    f.attachmentsDir = str(j, "attachments_dir");
    f.spamLogs = flag(j, "spam_logs", false);
    return f;
}

// The label becomes part of the message, as in "IMAP host required" or "SMTP port must be 1 to
// 65535". The host is checked first, so with both missing the message is about the host.
Status setupMailServerComplete(const std::string& host, int64_t port, std::string_view what) {
    if (host.empty()) return Error(std::string(what) + " host required");
    if (!setupValidPort(port)) return Error(std::string(what) + " port must be 1 to 65535");
    return Status::Ok();
}

// Copies both engines' fields whichever is chosen. Those of the other engine are empty, apart from
// the initial port 3306 under SQLite, since the decoder fills one side.
setup::DatabaseTarget setupDatabaseTarget(const SetupForm& f) {
    setup::DatabaseTarget t;
    t.sqlite = f.sqlite;
    t.file = f.dbFile;
    t.host = f.dbHost;
    t.port = f.dbPort;
    t.name = f.dbName;
    t.user = f.dbUser;
    t.password = f.dbPass;
    return t;
}

// Builds the configuration text in the order the members are added. Each call draws a new
// jwt_secret, so two calls with the same form give different texts; call it once per installation.
// Optional members are left out rather than written empty.
std::string setupFileText(const SetupForm& f) {
    nlohmann::ordered_json doc;
    doc["jwt_secret"] = crypto::randomHex(32);
    if (!f.origin.empty()) doc["origin"] = f.origin;
    if (!f.tlsDomains.empty())
        doc["auto_tls"] = {{"domains", f.tlsDomains}, {"email", f.tlsEmail}, {"staging", f.tlsStaging}};
    if (f.sqlite) doc["db"] = {{"engine", "sqlite"}, {"path", f.dbFile}};
    else
        doc["db"] = {{"engine", "mysql"}, {"host", f.dbHost}, {"port", f.dbPort},
                     {"name", f.dbName},  {"user", f.dbUser}, {"pass", f.dbPass}};
    doc["imap"] = {{"host", f.imapHost}, {"port", f.imapPort}, {"tls", f.imapTLS}};
    doc["smtp"] = {{"host", f.smtpHost}, {"port", f.smtpPort}, {"tls", f.smtpTLS}};
    // The listening port is written as a string, "5174", whereas the database and mail ports above
    // are numbers. A port out of range, such as 0, leaves the member out.
    if (setupValidPort(f.listenPort)) doc["port"] = std::to_string(f.listenPort);
    if (!f.attachmentsDir.empty()) doc["attachment_dir"] = f.attachmentsDir;
    // An interval of 0 or below is left out of the file.
    if (f.syncInterval > 0) doc["sync_interval"] = f.syncInterval;
    doc["spam_log"] = f.spamLogs;
    if (f.spamLogs) doc["spam_log_dir"] = "./spam-logs";
    return json::encode(doc, {.trailingNewline = true, .indent = 2});
}

}  // namespace

// Progress of the installation, shared by the worker and the request threads. The status goes from
// "idle" to "running" and then to "done" or "error"; from "error" a new install request may set it
// to "running" again.
struct SetupAPI::State {
    std::mutex mu;  // guards the progress fields
    int step = 0;
    std::string label, status = "idle", error;
    // Declared last so that it is destroyed first: its destructor joins the thread while the mutex
    // and the strings the worker uses still exist. The worker does not look at the stop request,
    // so destruction waits for a running installation to end.
    std::jthread worker;

    // Step and label change under one lock, so a progress reply cannot pair the number of one
    // stage with the label of another.
    void set(int s, std::string l) {
        std::lock_guard lock(mu);
        step = s;
        label = std::move(l);
    }
    // Leaves step and label alone, so a failed run still shows where it stopped, for example step
    // 2, "Creating the tables", next to the error.
    void finish(std::string st, std::string err = {}) {
        std::lock_guard lock(mu);
        status = std::move(st);
        error = std::move(err);
    }
};

// State lives on the heap so that its address stays fixed for the worker, and so that the const
// ServeHTTP can change it through the pointer.
SetupAPI::SetupAPI(config::EnvLookup env) : env_(std::move(env)), state_(std::make_unique<State>()) {}
// Defaulted here and not in the class, because unique_ptr needs the complete State to delete it.
// It blocks while an installation is running.
SetupAPI::~SetupAPI() = default;

void SetupAPI::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
    // Relies on the route having matched "/api/setup/": substr throws on a path shorter than that
    // prefix. "/api/setup/install" gives "install".
    const std::string_view action = std::string_view(r.path).substr(std::string_view("/api/setup/").size());
    // Handled before the configured check below, so progress is answered whichever way that check
    // falls.
    if (action == "progress") {
        if (r.method != "GET" && r.method != "HEAD") {
            w.header().set("Allow", "GET, HEAD");
            return http::methodNotAllowed(w);
        }
        std::lock_guard lock(state_->mu);
        nlohmann::ordered_json p{
            {"step", state_->step}, {"total", kSetupSteps}, {"label", state_->label}, {"status", state_->status}};
        if (state_->status == "error") p["error"] = state_->error;
        w.header().set("Cache-Control", "no-store");
        return http::writeJSON(w, 200, p);
    }
    if (action != "test-db" && action != "test-imap" && action != "test-smtp" && action != "install")
        return http::notFound(w);
    // A configured installation has no setup: the routes are as good as absent.
    if (config::DBConfigured(env_)) return http::notFound(w);
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        return http::methodNotAllowed(w);
    }
    // The four POST actions share this decoding, so a form that is refused gets the same 400 from
    // each of them.
    auto body = r.body->readAll(kSetupBodyLimit);
    if (!body) return setupFail(w, 400, "Invalid request");
    auto form = decodeSetupForm(*body);
    if (!form) return setupFail(w, 400, form.error().message);

    using namespace std::chrono_literals;
    if (action == "test-imap" || action == "test-smtp") {
        const bool imap = action == "test-imap";
        const std::string& host = imap ? form->imapHost : form->smtpHost;
        const int64_t port = imap ? form->imapPort : form->smtpPort;
        // An incomplete form is the caller's mistake and answers 400; a server that fails the
        // probe answers 502.
        if (Status st = setupMailServerComplete(host, port, imap ? "IMAP" : "SMTP"); !st)
            return setupFail(w, 400, st.error().message);
        if (Status st = setup::ProbeServer(host, port, 5s); !st) return setupFail(w, 502, st.error().message);
        return http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
    }
    // Opens the database and lets it go again on return; tables are created by the installation
    // alone.
    if (action == "test-db") {
        auto db = setup::Database::Open(setupDatabaseTarget(*form));
        if (!db) return setupFail(w, 502, "Database connection failed: " + db.error().message);
        return http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
    }

    // install
    if (Status st = setupMailServerComplete(form->imapHost, form->imapPort, "IMAP"); !st)
        return setupFail(w, 400, st.error().message);
    const std::string path = config::setupPath(env_);
    // The error_code overload does not throw, and a failed check counts as "not there". That is
    // enough for an early answer, as the worker's createFileAtomic has the final say.
    if (std::error_code ec; std::filesystem::exists(path, ec)) return setupFail(w, 409, path + " already exists");
    {
        // Testing for "running" and setting it happen under one lock, so of two simultaneous
        // requests one starts the installation and the other gets 409. The fields are reset here,
        // before the thread exists, so that progress does not show the previous run after this
        // reply.
        std::lock_guard lock(state_->mu);
        if (state_->status == "running") return setupFail(w, 409, "Installation already running");
        state_->step = 0;
        state_->label = "Starting";
        state_->status = "running";
        state_->error.clear();
    }
    // The previous run, if any, has finished (its status is no longer "running").
    if (state_->worker.joinable()) state_->worker.join();
    // The form and the path are captured by value because this request ends long before the worker
    // may. The State pointer is plain: the member order in State keeps it valid until the thread
    // is joined.
    state_->worker = std::jthread([state = state_.get(), f = *form, path] {
        state->set(1, "Connecting to the database");
        // Declared outside the block so that the result survives the closing of the database.
        Status applied;
        {
            auto db = setup::Database::Open(setupDatabaseTarget(f));
            if (!db) return state->finish("error", "Database connection failed: " + db.error().message);
            state->set(2, "Creating the tables");
            applied = db->CreateTables();
        }  // closed before the configuration is written
        if (!applied) return state->finish("error", "Creating the tables failed: " + applied.error().message);
        state->set(3, "Saving the configuration");
        // Never over a file that appeared meanwhile.
        if (Status st = createFileAtomic(path, setupFileText(f), 0600); !st)
            return state->finish("error", st.error().message);
        // The label changes before the status, so "done" is never seen with the label "Saving the
        // configuration". A poll between the two calls reads "running" with the final label.
        state->set(3, "Installation complete");
        state->finish("done");
    });
    // Success here means that the installation has started. Its outcome is found through the
    // progress request.
    http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
}

std::vector<Registration> shellRegistrations(const ShellRouteHandlers& h) {
    std::vector<Registration> rows;
    auto add = [&](std::string pattern, Guard guard, RouteHandler handler) {
        rows.push_back({.pattern = std::move(pattern), .guard = guard, .handler = std::move(handler)});
    };
    add("/", Guard::Open, bindMethod(h.root, &RootHandler::ServeHTTP));
    add("/api/version", Guard::Open, &VersionAPI);
    add("/setup", Guard::Open, bindMethod(h.setup, &SetupHandler::Page));
    if (h.setupAPI) add("/api/setup/", Guard::Open, bindMethod(h.setupAPI, &SetupAPI::ServeHTTP));
    // One bound handler serves all six paths, since Page finds its scope in the request path. A
    // new application scope therefore needs a path here and an entry in parseSettingsApp.
    auto page = bindMethod(h.settings, &SettingsHandler::Page);
    for (const char* p : {"/settings", "/settings/chat", "/settings/calendar", "/settings/notes", "/settings/contacts",
                          "/settings/filters"})
        add(p, Guard::Session, page);
    auto get = bindMethod(h.settings, &SettingsHandler::GetSettings);
    auto update = bindMethod(h.settings, &SettingsHandler::UpdateSettings);
    // Both handlers are captured by value because the row outlives this function. The Allow header
    // must list the same methods as the two tests.
    add("/api/settings", Guard::Session, [get, update](http::Request& r, http::ResponseWriter& w) {
        if (r.method == "GET" || r.method == "HEAD") return get(r, w);
        if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE") return update(r, w);
        w.header().set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE");
        http::methodNotAllowed(w);
    });
    return rows;
}

}  // namespace qv::web
