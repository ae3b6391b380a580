#include "web/shell_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "auth/context.hpp"
#include "auth/tokens.hpp"
#include "embedded/templates.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/store.hpp"
#include "store/labels.hpp"
#include "store/user_settings.hpp"
#include "tmpl/loader.hpp"
#include "util/json.hpp"
#include "web/assets.hpp"

namespace qv::web {

namespace {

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
    if (!text("chat_sound", u.chatSound) || !text("chat_notify_scope", u.chatNotifyScope) ||
        !text("chat_upload_types", u.chatUploadTypes) || !text("signature", u.signature) ||
        !text("sort_order", u.sortOrder) || !flag("dark_mode", u.darkMode) ||
        !flag("calendar_new_tab", u.calendarNewTab) || !flag("contacts_new_tab", u.contactsNewTab) ||
        !flag("notifications_enabled", u.notificationsEnabled))
        return std::nullopt;
    return u;
}

template <typename H, void (H::*M)(http::Request&, http::ResponseWriter&) const>
http::Handler bindShell(std::shared_ptr<const H> h) {
    return [h = std::move(h)](http::Request& r, http::ResponseWriter& w) { (h.get()->*M)(r, w); };
}

}  // namespace

SettingsApp parseSettingsApp(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kScopes[] = {
        {"/settings/chat", "chat"}, {"/settings/calendar", "calendar"},
        {"/settings/notes", "notes"}, {"/settings/contacts", "contacts"}};
    for (const auto& [prefix, scope] : kScopes)
        if (path.starts_with(prefix)) return {std::string(scope), "/" + std::string(scope)};
    return {};
}

void RootHandler::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
    if (r.path != "/") return http::notFound(w);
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
    auto pool = sql::db();
    auto s = pool ? store::GetUserSettings(*pool, auth::GetEmail(r)) : Result<store::UserSettings>(Error("no store"));
    if (!s) return settingsJSONError(w, "Failed to load settings", 500);
    http::writeJSON(w, 200, store::toJSON(*s));
}

void SettingsHandler::UpdateSettings(http::Request& r, http::ResponseWriter& w) const {
    auto body = r.body->readAll(kSettingsBodyLimit);
    std::optional<SettingsUpdate> u;
    if (body) u = decodeSettingsUpdate(*body);
    if (!u) return settingsJSONError(w, "Invalid request", 400);

    const std::string email = auth::GetEmail(r);
    auto pool = sql::db();
    if (!pool) return settingsJSONError(w, "Failed to update", 500);
    if (u->chatSound && !store::UpdateUserSettingsChatSound(*pool, email, *u->chatSound))
        return settingsJSONError(w, "Failed to update", 500);
    if (u->chatNotifyScope && !store::UpdateUserSettingsChatNotifyScope(*pool, email, *u->chatNotifyScope))
        return settingsJSONError(w, "Failed to update", 500);
    if (u->chatUploadTypes && !store::UpdateUserSettingsChatUploadTypes(*pool, email, *u->chatUploadTypes))
        return settingsJSONError(w, "Failed to update", 500);

    const bool newSignature = u->signature && !u->signature->empty();
    if (u->darkMode || u->calendarNewTab || u->contactsNewTab || u->notificationsEnabled || u->sortOrder ||
        newSignature) {
        auto cur = store::GetUserSettings(*pool, email);
        if (!cur) return settingsJSONError(w, "Failed to load settings", 500);
        Status st = store::UpdateUserSettingsNotifying(
            *pool, email, u->darkMode.value_or(cur->DarkMode), newSignature ? *u->signature : cur->Signature,
            u->calendarNewTab.value_or(cur->CalendarNewTab), u->contactsNewTab.value_or(cur->ContactsNewTab),
            u->notificationsEnabled.value_or(cur->NotificationsEnabled),
            u->sortOrder ? store::NormalizeSort(*u->sortOrder) : cur->SortOrder);
        if (!st) return settingsJSONError(w, "Failed to update", 500);
    }
    w.writeHeader(200);
    w.write(json::encode(nlohmann::ordered_json{{"success", true}}));
}

void SettingsHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    tmpl::Value settings;
    tmpl::Value labels(std::vector<tmpl::Value>{});
    bool dark = false;
    if (auto pool = sql::db()) {
        if (auto s = store::GetUserSettings(*pool, email)) {
            settings = settingsValue(*s);
            dark = s->DarkMode;
        }
        if (auto l = store::GetLabels(*pool, email)) labels = labelsValue(*l);
    }
    SettingsApp app = parseSettingsApp(r.path);
    tmpl::Value page = tmpl::Value::record({{"Email", email},
                                            {"Labels", labels},
                                            {"DarkMode", dark},
                                            {"IsAdmin", auth::GetIsAdmin(r)},
                                            {"Settings", settings},
                                            {"AppScope", app.AppScope},
                                            {"BackURL", app.BackURL}});
    renderAppShell(*shell_, deps_, r, w, "settings", page);
}

Result<std::shared_ptr<const SetupHandler>> SetupHandler::loadEmbedded(config::EnvLookup env) {
    auto text = tmpl::loadTemplate(qv::embedded::templates(), "pages/setup.html", assets::TailwindCSS());
    if (!text) return text.error();
    return std::make_shared<const SetupHandler>(std::move(*text), std::move(env));
}

void SetupHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    if (config::DBConfigured(env_)) return http::redirect(r, w, "/login", 303);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(page_);
}

std::vector<Registration> shellRegistrations(const ShellRouteHandlers& h) {
    std::vector<Registration> rows;
    auto add = [&](std::string pattern, Guard guard, http::Handler handler) {
        Registration row;
        row.pattern = std::move(pattern);
        row.guard = guard;
        row.use = DelegatedUse::None;
        row.handler = std::move(handler);
        rows.push_back(std::move(row));
    };
    add("/", Guard::Open, bindShell<RootHandler, &RootHandler::ServeHTTP>(h.root));
    add("/api/version", Guard::Open, http::Handler(&VersionAPI));
    add("/setup", Guard::Open, bindShell<SetupHandler, &SetupHandler::Page>(h.setup));
    auto page = bindShell<SettingsHandler, &SettingsHandler::Page>(h.settings);
    for (const char* p : {"/settings", "/settings/chat", "/settings/calendar", "/settings/notes", "/settings/contacts",
                          "/settings/filters"})
        add(p, Guard::Session, page);
    auto get = bindShell<SettingsHandler, &SettingsHandler::GetSettings>(h.settings);
    auto update = bindShell<SettingsHandler, &SettingsHandler::UpdateSettings>(h.settings);
    add("/api/settings", Guard::Session, [get, update](http::Request& r, http::ResponseWriter& w) {
        if (r.method == "GET" || r.method == "HEAD") return get(r, w);
        if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE")
            return update(r, w);
        w.header().set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE");
        http::methodNotAllowed(w);
    });
    return rows;
}

}  // namespace qv::web
