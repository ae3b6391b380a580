/*
 * Reads, updates and renders the settings of the account whose address the request carries. An
 * update is first decoded and type-checked as a whole by decodeSettingsUpdate, and only then are
 * the given members stored, inside one transaction. API chooses between reading and updating by
 * method. Page renders one template for mail and for the other applications, with the scope taken
 * from the path. The handlers ask deps_.store for its pool on each call and keep none themselves.
 */
#include "web/settings_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/context.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/records_json.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

// 1 MiB. A longer body gets the same 400 as a malformed one, since decodeSettingsUpdate does not
// pass on why reading failed.
constexpr uint64_t kSettingsBodyLimit = 1 << 20;

// The update request after type checks; absent and null members stay empty.
struct SettingsUpdate {
    // Optional, so that a value that was sent can be told from one that was not: "dark_mode":false
    // is stored, while a missing dark_mode keeps the stored value.
    std::optional<std::string> chatSound, chatNotifyScope, chatUploadTypes, signature, sortOrder;
    std::optional<bool> darkMode, calendarNewTab, contactsNewTab, notificationsEnabled;
};

// The body as one JSON object or null; none when it is neither or a member has the wrong type.
std::optional<SettingsUpdate> decodeSettingsUpdate(const http::Request& r) {
    nlohmann::json j;
    if (decodeJSONBody(r, j, kSettingsBodyLimit) != BodyRead::Ok || !(j.is_null() || j.is_object()))
        return std::nullopt;
    Members m(j);
    // Members::flag answers false for an absent member, which would read as a request to switch
    // the setting off, so presence is asked first.
    auto flag = [&m](std::string_view name) -> std::optional<bool> {
        if (!m.member(name)) return std::nullopt;
        return m.flag(name);
    };
    SettingsUpdate u{.chatSound = m.text("chat_sound"),
                     .chatNotifyScope = m.text("chat_notify_scope"),
                     .chatUploadTypes = m.text("chat_upload_types"),
                     .signature = m.text("signature"),
                     .sortOrder = m.text("sort_order"),
                     .darkMode = flag("dark_mode"),
                     .calendarNewTab = flag("calendar_new_tab"),
                     .contactsNewTab = flag("contacts_new_tab"),
                     .notificationsEnabled = flag("notifications_enabled")};
    // Must come after the last read: a wrong type only marks m, and the values read until then
    // look like absent ones.
    if (!m.ok()) return std::nullopt;
    return u;
}

}  // namespace

// Compares plain prefixes, so "/settings/chat/sounds" and "/settings/chats" both give the chat
// scope with BackURL "/chat". "/settings" alone matches no rule and gives two empty strings.
SettingsApp parseSettingsApp(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kScopes[] = {{"/settings/chat", "chat"},
                                                                                {"/settings/calendar", "calendar"},
                                                                                {"/settings/notes", "notes"},
                                                                                {"/settings/contacts", "contacts"}};
    for (const auto& [prefix, scope] : kScopes)
        if (path.starts_with(prefix)) return {std::string(scope), "/" + std::string(scope)};
    return {};
}

Result<Reply> SettingsHandler::GetSettings(http::Request& r) const {
    auto s = store::GetUserSettings(*deps_.store->pool(), auth::GetEmail(r));
    if (!s) return Reply::jsonError(500, "Failed to load settings");
    return Reply::json(200, web::toJSON(*s));
}

Result<Reply> SettingsHandler::UpdateSettings(http::Request& r) const {
    std::optional<SettingsUpdate> u = decodeSettingsUpdate(r);
    if (!u) return Reply::jsonError(400, "Invalid request");
    // The limit applies to the normalized text, not to the text as sent. Checking before the
    // transaction lets the client see the reason as a 400 instead of the general 500 below.
    if (u->chatUploadTypes)
        if (auto over = store::tooLongFor("chat_upload_types", store::NormalizeChatUploadTypes(*u->chatUploadTypes),
                                          store::kChatUploadTypesChars))
            return Reply::jsonError(400, *over);

    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
    // Every setting of the request is stored, or none: a failure answer changes nothing.
    std::string_view failed = "Failed to update";
    Status st = store::inOneTransaction(*pool, [&]() -> Status {
        // Set again inside the callback, so that if it were run more than once, the text of an
        // earlier failure would not remain.
        failed = "Failed to update";
        if (u->chatSound)
            if (Status s = store::UpdateUserSettingsChatSound(*pool, email, *u->chatSound); !s) return s;
        if (u->chatNotifyScope)
            if (Status s = store::UpdateUserSettingsChatNotifyScope(*pool, email, *u->chatNotifyScope); !s) return s;
        if (u->chatUploadTypes)
            if (Status s = store::UpdateUserSettingsChatUploadTypes(*pool, email, *u->chatUploadTypes); !s) return s;
        // An empty signature counts as not given: {"signature":""} alone leaves the stored one and
        // writes nothing.
        const bool newSignature = u->signature && !u->signature->empty();
        // With chat settings only, the work is done here, and the read and the combined write
        // below are skipped.
        if (!(u->darkMode || u->calendarNewTab || u->contactsNewTab || u->notificationsEnabled || u->sortOrder ||
              newSignature))
            return Status::Ok();
        // The update below takes six values at once, so the current ones fill in for those not
        // sent. With {"dark_mode":true}, the signature, the sort order and the other three flags
        // are written back as read here. Reading inside the transaction keeps the read and the
        // write together.
        auto cur = store::GetUserSettings(*pool, email);
        if (!cur) {
            failed = "Failed to load settings";
            return cur.error();
        }
        return store::UpdateUserSettingsNotifying(
            *pool, email, u->darkMode.value_or(cur->DarkMode), newSignature ? *u->signature : cur->Signature,
            u->calendarNewTab.value_or(cur->CalendarNewTab), u->contactsNewTab.value_or(cur->ContactsNewTab),
            u->notificationsEnabled.value_or(cur->NotificationsEnabled),
            u->sortOrder ? store::NormalizeSort(*u->sortOrder) : cur->SortOrder);
    });
    if (!st) {
        // The cause goes to the log only; the client gets the fixed text in `failed`, which tells
        // a failed read from a failed write.
        log::printf("[settings] {}: update: {}", email, st.error().message);
        return Reply::jsonError(500, failed);
    }
    // No content type of its own (the server sniffs one).
    Reply reply;
    reply.body = json::encode(nlohmann::ordered_json{{"success", true}});
    return reply;
}

Result<Reply> SettingsHandler::API(http::Request& r) const {
    if (r.method == "GET" || r.method == "HEAD") return GetSettings(r);
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE")
        return UpdateSettings(r);
    return methodNotAllowedReply("GET, HEAD, POST, PUT, PATCH, DELETE");
}

Result<Reply> SettingsHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    SettingsApp app = parseSettingsApp(r.path);
    mailview::SidebarReads side;
    {
        // The block ends the hold on the pool before the page is rendered.
        const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
        // Another application's settings hide the mail sidebar: its counts would go unseen.
        if (app.AppScope.empty()) {
            side = mailview::readSidebar(*pool, email);
        } else if (auto l = store::GetLabels(*pool, email)) {
            // If the labels cannot be read, the page is still rendered, with side.labels as it was
            // initialized.
            side.labels = labelsValue(*l);
        }
    }
    std::vector<tmpl::Entry> fields{{"Email", email},
                                    {"Labels", side.labels},
                                    {"TotalUnread", side.totalUnread},
                                    {"TotalRead", side.totalRead},
                                    {"AppScope", app.AppScope},
                                    {"BackURL", app.BackURL}};
    // Both answers take the same template name and fields, so a field added above reaches the
    // fragment and the full page alike.
    if (isFragmentRequest(r)) return fragmentReply(*shell_, deps_, r, "settings", std::move(fields));
    return pageReply(*shell_, deps_, r, "settings", std::move(fields));
}

}  // namespace qv::web
