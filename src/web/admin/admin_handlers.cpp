#include "web/admin/admin_handlers.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "admin/count_cache.hpp"
#include "auth/context.hpp"
#include "config/config.hpp"
#include "embedded/templates.hpp"
#include "http/reply.hpp"
#include "mail/sync/background_syncs.hpp"
#include "mail/sync/progress.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/sync_state.hpp"
#include "store/user.hpp"
#include "store/user_settings.hpp"
#include "tmpl/loader.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/assets.hpp"
#include "web/routes.hpp"
#include "web/shell.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

// {"error":"<message>"}, the message JSON-escaped, through the plain error writer.
void writeErrorJSON(http::ResponseWriter& w, int status, std::string_view message) {
    nlohmann::ordered_json err;
    err["error"] = std::string(message);
    http::writeError(w, json::encode(err, {.trailingNewline = false}), status);
}

// ?email= trimmed and lower-cased, as the sync endpoints take it.
std::string targetAddress(const http::Request& r) {
    return text::toLower(text::trimSpace(r.query().get("email")));
}

}  // namespace

std::string adminBackURL(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kBack[] = {
        {"/settings/chat/admin", "/settings/chat"},
        {"/settings/calendar/admin", "/settings/calendar"},
        {"/settings/notes/admin", "/settings/notes"},
        {"/settings/contacts/admin", "/settings/contacts"},
    };
    for (const auto& [prefix, back] : kBack)
        if (text::startsWith(path, prefix)) return std::string(back);
    return "/settings";
}

AdminHandler::AdminHandler(std::shared_ptr<store::Handle> store, std::shared_ptr<admin::MessageCountCache> counts,
                           std::shared_ptr<const tmpl::Set> page)
    : store_(std::move(store)), counts_(std::move(counts)), page_(std::move(page)) {}

Result<std::shared_ptr<const tmpl::Set>> AdminHandler::loadEmbeddedPage() {
    auto text = tmpl::loadTemplate(qv::embedded::templates(), "pages/admin.html", assets::TailwindCSS());
    if (!text) return text.error();
    auto set = tmpl::Set::parse("admin", *text, viewFuncs());
    if (!set) return set.error();
    return std::make_shared<const tmpl::Set>(std::move(*set));
}

void AdminHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    const std::string back = adminBackURL(r.path);
    if (!auth::GetIsAdmin(r)) return http::redirect(r, w, back, 303);
    const std::string email = auth::GetEmail(r);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    tmpl::Value settings;
    bool dark = false;
    {
        const std::shared_ptr<sql::Pool> pool = store_->pool();
        if (auto users = store::GetAllUsers(*pool)) {
            for (const store::User& u : *users)
                rows.push_back({{"email", u.Email}, {"name", u.DisplayName}, {"isAdmin", u.IsAdmin}});
        }
        if (auto s = store::GetUserSettings(*pool, email)) {
            settings = settingsValue(*s);
            dark = s->DarkMode;
        }
    }
    const tmpl::Value page = tmpl::Value::record({{"Email", email},
                                                  {"IsAdmin", true},
                                                  {"DarkMode", dark},
                                                  {"Settings", settings},
                                                  {"UsersJSON", tmpl::Value::js(json::encode(rows, {.trailingNewline = false}))},
                                                  {"BackURL", back},
                                                  {"ChatAdmin", r.path == "/settings/chat/admin"}});
    std::string out;
    if (Status st = page_->execute(out, "admin", page); !st) {
        log::printf("[admin] page template error: {}", st.error().message);
        return http::writeError(w, "Template error", 500);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(out);
}

void AdminHandler::UserCounts(http::Request& r, http::ResponseWriter& w) const {
    if (!requireAdmin(r, w)) return;
    auto counts = counts_->Get();
    if (!counts) return writeErrorJSON(w, 500, counts.error().message);
    // Only the addresses: this runs on every request, also when the counts are cached.
    auto emails = store::GetAllUserEmails(*store_->pool());
    if (!emails) return writeErrorJSON(w, 500, emails.error().message);
    std::string body;
    body.reserve(64 + emails->size() * 64);
    json::Writer out(body);
    out.beginArray();
    for (const std::string& email : *emails) {
        auto it = (*counts)->find(email);
        out.beginObject().key("email").string(email);
        out.key("msgCount").number(it == (*counts)->end() ? int64_t{0} : it->second).endObject();
    }
    out.endArray();
    body.push_back('\n');
    http::writeEncodedJSON(w, 200, body);
}

void AdminHandler::ToggleAdmin(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST") return http::writeError(w, R"({"error":"Method not allowed"})", 405);
    if (!requireAdmin(r, w)) return;
    const std::string target(r.query().get("email"));
    if (target.empty()) return http::writeError(w, R"({"error":"Email required"})", 400);
    // The store's update ignores letter case on MariaDB: "Admin@…" would be the caller too.
    if (text::equalFoldASCII(target, auth::GetSessionEmail(r)))
        return http::writeError(w, R"({"error":"Cannot modify your own admin status"})", 400);
    if (Status st = store::ToggleUserAdmin(*store_->pool(), target); !st)
        return writeErrorJSON(w, 500, st.error().message);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"success":true})");
}

AdminAPIHandler::AdminAPIHandler(AdminAPIDeps deps) : deps_(std::move(deps)) {}

void AdminAPIHandler::SyncProgress(http::Request& r, http::ResponseWriter& w) const {
    if (!requireAdmin(r, w)) return;
    const std::string email = targetAddress(r);
    if (email.empty()) return http::writeError(w, R"({"error":"email required"})", 400);
    auto listOrNull = [](const auto& items) {
        if (items.empty()) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& item : items) list.push_back(store::toJSON(item));
        return list;
    };
    // Members in ascending order of name, as a map is written.
    nlohmann::ordered_json out;
    out["email"] = email;
    const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
    if (auto folders = store::GetMailboxMessageCounts(*pool, email)) out["folders"] = listOrNull(*folders);
    if (auto labels = store::GetLabelCounts(*pool, email)) out["labels"] = listOrNull(*labels);
    if (deps_.progress) {
        if (auto snap = deps_.progress().Snapshot(email)) out["progress"] = mail::sync::toJSON(*snap);
    }
    if (auto states = store::GetSyncState(*pool, email)) out["syncState"] = listOrNull(*states);
    http::writeJSON(w, 200, out);
}

void AdminAPIHandler::Resync(http::Request& r, http::ResponseWriter& w) const {
    if (!requireAdmin(r, w)) return;
    const std::string email = targetAddress(r);
    if (email.empty()) return http::writeError(w, R"({"error":"email required"})", 400);
    auto answer = [&](std::string_view status) {
        nlohmann::ordered_json out;
        out["email"] = email;
        out["status"] = std::string(status);
        http::writeJSON(w, 200, out);
    };
    if (deps_.progress && deps_.progress().IsActive(email)) return answer("already_syncing");
    // The address arrives lower-cased; the account may be spelled otherwise.
    auto user = store::GetUserIgnoringCase(*deps_.store->pool(), email);
    if (!user || !*user) return http::writeError(w, R"({"error":"user not found"})", 404);
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return http::writeError(w, R"({"error":"failed to decrypt credentials"})", 500);
    const std::string account = (*user)->Email;
    const bool started = deps_.syncs->start(account, std::move(*password), [account](Status st) {
        if (!st) log::printf("[admin] background sync failed for {}: {}", account, st.error().message);
    });
    answer(started ? "syncing" : "already_syncing");
}

}  // namespace qv::web
