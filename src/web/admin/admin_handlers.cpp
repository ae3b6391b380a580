/*
 * Serves the admin page and its JSON endpoints for message counts, the admin flag, sync progress
 * and a forced sync. The page handler is given a template that was parsed beforehand, and fills it
 * with the account list on each request. The JSON endpoints refuse callers who are not
 * administrators before touching the store. A forced sync only starts background work, and its
 * outcome is logged, not returned; progress is read through a separate endpoint.
 */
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
#include "tmpl/loader.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/assets.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/records_json.hpp"
#include "web/request_kit.hpp"
#include "web/shell.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

// ?email= trimmed and lower-cased, as the sync endpoints take it.
std::string targetAddress(const http::Request& r) { return text::toLower(text::trimSpace(r.query().get("email"))); }

}  // namespace

std::string adminBackURL(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kBack[] = {
        {"/settings/chat/admin", "/settings/chat"},
        {"/settings/calendar/admin", "/settings/calendar"},
        {"/settings/notes/admin", "/settings/notes"},
        {"/settings/contacts/admin", "/settings/contacts"},
    };
    // The match is by prefix, so /settings/notes/admin/x also leads back to /settings/notes. No
    // entry is a prefix of another, so their order does not matter.
    for (const auto& [prefix, back] : kBack)
        if (text::startsWith(path, prefix)) return std::string(back);
    return "/settings";
}

AdminHandler::AdminHandler(std::shared_ptr<store::Handle> store, std::shared_ptr<admin::MessageCountCache> counts,
                           std::shared_ptr<const tmpl::Set> page)
    : store_(std::move(store)), counts_(std::move(counts)), page_(std::move(page)) {}

// Meant to run before the handler is built, as its result is what the constructor takes as page. A
// template that cannot be loaded or parsed is thus reported here, not on a request.
Result<std::shared_ptr<const tmpl::Set>> AdminHandler::loadEmbeddedPage() {
    auto text = tmpl::loadTemplate(qv::embedded::templates(), "pages/admin.html", assets::TailwindCSS());
    if (!text) return text.error();
    auto set = tmpl::Set::parse("admin", *text, viewFuncs());
    if (!set) return set.error();
    return std::make_shared<const tmpl::Set>(std::move(*set));
}

Result<Reply> AdminHandler::Page(http::Request& r) const {
    const std::string back = adminBackURL(r.path);
    // This is a page and not an endpoint, so a caller without admin rights is sent back to the
    // matching settings page instead of getting a JSON refusal. The 303 makes the browser fetch it
    // with GET.
    if (!auth::GetIsAdmin(r)) return redirectReply(r, back, 303);
    const std::string email = auth::GetEmail(r);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    const std::shared_ptr<sql::Pool> pool = store_->pool();
    // When the lookup fails, the rows stay empty and the page is still shown, with no accounts
    // listed.
    if (auto users = store::GetAllUsers(*pool)) {
        for (const store::User& u : *users)
            rows.push_back({{"email", u.Email}, {"name", u.DisplayName}, {"isAdmin", u.IsAdmin}});
    }
    // The account list goes in as a script value and not as plain text, encoded without the
    // closing newline. ChatAdmin needs the exact path, while the back link above accepts longer
    // ones.
    return documentReply(*page_, "admin", *pool, r,
                         {{"Email", email},
                          {"IsAdmin", true},
                          {"UsersJSON", tmpl::Value::js(json::encode(rows, {.trailingNewline = false}))},
                          {"BackURL", back},
                          {"ChatAdmin", r.path == "/settings/chat/admin"}},
                         "[admin] page");
}

Result<Reply> AdminHandler::UserCounts(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto counts = counts_->Get();
    if (!counts) return serverFailure("[admin] UserCounts", counts.error());
    // Only the addresses: this runs on every request, also when the counts are cached.
    auto emails = store::GetAllUserEmails(*store_->pool());
    if (!emails) return serverFailure("[admin] UserCounts", emails.error());
    Reply reply;
    reply.headers.set("Content-Type", "application/json");
    std::string& body = reply.body;
    // About 64 bytes per account is an estimate that saves repeated growth; longer addresses still
    // fit, as the string grows when needed.
    body.reserve(64 + emails->size() * 64);
    json::Writer out(body);
    out.beginArray();
    for (const std::string& email : *emails) {
        auto it = (*counts)->find(email);
        out.beginObject().key("email").string(email);
        // An account can be missing from the map, for example when it is newer than the cached
        // counts; it is listed with 0 instead of being left out.
        out.key("msgCount").number(it == (*counts)->end() ? int64_t{0} : it->second).endObject();
    }
    out.endArray();
    body.push_back('\n');
    return reply;
}

Result<Reply> AdminHandler::ToggleAdmin(http::Request& r) const {
    if (r.method != "POST") return Reply::jsonError(405, "Method not allowed");
    if (auto refusal = adminRefusal(r)) return *refusal;
    // Kept as sent, neither trimmed nor lower-cased, unlike the address of the sync endpoints.
    const std::string target(r.query().get("email"));
    if (target.empty()) return Reply::jsonError(400, "Email required");
    // The store's update ignores letter case on MariaDB: "Admin@…" would be the caller too.
    if (text::equalFoldASCII(target, auth::GetSessionEmail(r)))
        return Reply::jsonError(400, "Cannot modify your own admin status");
    if (Status st = store::ToggleUserAdmin(*store_->pool(), target); !st)
        return serverFailure("[admin] ToggleAdmin", st.error());
    Reply done;
    done.headers.set("Content-Type", "application/json");
    done.body = R"({"success":true})";
    return done;
}

AdminAPIHandler::AdminAPIHandler(AdminAPIDeps deps) : deps_(std::move(deps)) {}

Result<Reply> AdminAPIHandler::SyncProgress(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    const std::string email = targetAddress(r);
    if (email.empty()) return Reply::jsonError(400, "email required");
    auto listOrNull = [](const auto& items) {
        // Null means that the query worked and found nothing. A failed query leaves its member out
        // altogether, so a reader can tell the two apart.
        if (items.empty()) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& item : items) list.push_back(web::toJSON(item));
        return list;
    };
    // Members in ascending order of name, as a map is written.
    nlohmann::ordered_json out;
    out["email"] = email;
    const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
    if (auto folders = store::GetMailboxMessageCounts(*pool, email)) out["folders"] = listOrNull(*folders);
    if (auto labels = store::GetLabelCounts(*pool, email)) out["labels"] = listOrNull(*labels);
    // The progress source is optional and is tested before it is called. An account without a
    // snapshot gets no progress member.
    if (deps_.progress) {
        if (auto snap = deps_.progress().Snapshot(email)) out["progress"] = mail::sync::toJSON(*snap);
    }
    if (auto states = store::GetSyncState(*pool, email)) out["syncState"] = listOrNull(*states);
    return Reply::json(200, out);
}

Result<Reply> AdminAPIHandler::Resync(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    const std::string email = targetAddress(r);
    if (email.empty()) return Reply::jsonError(400, "email required");
    auto answer = [&](std::string_view status) {
        nlohmann::ordered_json out;
        out["email"] = email;
        out["status"] = std::string(status);
        return Reply::json(200, out);
    };
    // An early way out that spares the account lookup and the decryption. It does not settle the
    // matter, since a sync may begin right after it; the result of start below does.
    if (deps_.progress && deps_.progress().IsActive(email)) return answer("already_syncing");
    // The address arrives lower-cased; the account may be spelled otherwise.
    auto user = store::GetUserIgnoringCase(*deps_.store->pool(), email);
    if (!user || !*user) return Reply::jsonError(404, "user not found");
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return Reply::jsonError(500, "failed to decrypt credentials");
    const std::string account = (*user)->Email;
    // The callback can run after this request has ended, so it holds its own copy of the account
    // name. The password is moved because it is not needed here again.
    const bool started = deps_.syncs->start(account, std::move(*password), [account](Status st) {
        if (!st) log::printf("[admin] background sync failed for {}: {}", account, st.error().message);
    });
    // A false result from start gives the same answer as the early test, so the caller need not
    // know which of the two found the running sync.
    return answer(started ? "syncing" : "already_syncing");
}

}  // namespace qv::web
