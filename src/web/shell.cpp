/*
 * Builds HTML replies by rendering a page's content and, for a full page, wrapping it in the
 * shell. framedRecord adds the account's settings and theme to the page's fields; pageReply
 * renders the content template on that record, hands the text to appShellData, and renders the
 * "shell" template on the data that comes back. fragmentReply stops after the content, while
 * documentReply runs one template of a given set on the framed record. Content has to come first
 * because the shell's data carries it as finished HTML. Nothing is kept between calls.
 */
#include "web/shell.hpp"

#include "auth/context.hpp"
#include "config/config.hpp"
#include "html/html.hpp"
#include "http/request.hpp"
#include "store/handle.hpp"
#include "store/mail/label.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/saved_searches.hpp"
#include "store/user_settings.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/labels.hpp"
#include "util/log.hpp"
#include "web/assets.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

// A field that is absent or of another kind counts as 0; a number held as text is not converted.
int64_t shellInt(const tmpl::Value& page, std::string_view field) {
    const tmpl::Value* v = page.find(field);
    return v && v->kind() == tmpl::Value::Kind::Int ? v->integer() : 0;
}

// Unlike its neighbours this does not check the kind: the caller gets whatever the page stored, or
// a default Value when the field is absent.
tmpl::Value shellField(const tmpl::Value& page, std::string_view field) {
    const tmpl::Value* v = page.find(field);
    return v ? *v : tmpl::Value();
}

std::string shellText(const tmpl::Value& page, std::string_view field) {
    const tmpl::Value* v = page.find(field);
    return v && v->isText() ? v->text() : std::string();
}

tmpl::Value shellList(const tmpl::Value& page, std::string_view field) {
    const tmpl::Value* v = page.find(field);
    return v && v->kind() == tmpl::Value::Kind::List ? *v : tmpl::Value(std::vector<tmpl::Value>{});
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
    for (std::string_view s : set)
        if (v == s) return true;
    return false;
}

// Under delegation the badge counts the inbox alone, otherwise the account's total unread. With 4
// unread in the inbox and 9 under another label, a delegate sees 4. A failed read gives 0, as does
// an inbox with no entry in the counts, so the badge cannot fail the page.
int64_t mailBadge(sql::Pool& db, const http::Request& r, const std::string& email) {
    sql::Pool* const pool = &db;
    if (auth::GetDelegation(r)) {
        auto inbox = store::InboxLabelID(*pool, email);
        if (!inbox) return 0;
        auto counts = store::GetUnreadCounts(*pool, email);
        if (!counts) return 0;
        auto it = counts->find(*inbox);
        return it == counts->end() ? 0 : it->second;
    }
    return store::GetTotalUnread(*pool, email).value_or(0);
}

tmpl::Value delegationValue(const auth::DelegationContext* d) {
    if (!d) return tmpl::Value();
    std::vector<tmpl::Value> perms(d->Permissions.begin(), d->Permissions.end());
    return tmpl::Value::record({{"DelegatorEmail", d->DelegatorEmail},
                                {"OriginalEmail", d->OriginalEmail},
                                {"Permissions", tmpl::Value(std::move(perms))}});
}

}  // namespace

tmpl::FuncContext mailFuncContext() {
    tmpl::FuncContext ctx;
    ctx.sanitizeMail = [](std::string_view h) { return html::sanitizeMail(h); };
    // Spam and suspicious mail: every remote image source goes, whatever its case, quoting or
    // srcset, not only the quoted lower-case ones a text rename would catch.
    ctx.sanitizeMailNoImages = [](std::string_view h) { return html::safeHTMLNoImages(h); };
    ctx.sanitizerTargetsLinks = true;
    return ctx;
}

// "files" gives "files_content", while "mailbox" and unknown keys fall back to "mailbox_content".
// A new page with a content template of its own must be added to this list, or it renders the
// mailbox block.
std::string contentTemplateFor(std::string_view pageKey) {
    if (isOneOf(pageKey, {"chat", "files", "notes", "outbox", "filters", "message", "calendar", "contacts", "settings",
                          "delegates"}))
        return std::string(pageKey) + "_content";
    return "mailbox_content";
}

std::shared_ptr<const ShellTemplates> ShellTemplates::from(const Views& views) {
    // The constructor is private, which rules out make_shared; new works here because this is a
    // member.
    return std::shared_ptr<const ShellTemplates>(
        new ShellTemplates(views.content(), views.shell(), views.contactsFragment()));
}

Result<std::shared_ptr<const ShellTemplates>> ShellTemplates::loadEmbedded() {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    return from(**views);
}

// The "Settings" record holds just the fields listed here, so a new setting stays invisible to
// templates reading it until it is added.
tmpl::Value settingsValue(const store::UserSettings& s) {
    return tmpl::Value::record({{"Email", s.Email},
                                {"DarkMode", s.DarkMode},
                                {"Signature", s.Signature},
                                {"CalendarNewTab", s.CalendarNewTab},
                                {"ContactsNewTab", s.ContactsNewTab},
                                {"NotificationsEnabled", s.NotificationsEnabled},
                                {"ChatSound", s.ChatSound},
                                {"ChatUploadTypes", s.ChatUploadTypes},
                                {"ChatNotifyScope", s.ChatNotifyScope},
                                {"SortOrder", s.SortOrder}});
}

tmpl::Value labelsValue(const std::vector<store::Label>& labels) {
    std::vector<tmpl::Value> out;
    out.reserve(labels.size());
    for (const store::Label& l : labels)
        out.push_back(tmpl::toValue(tmpl::Label{l.ID, l.Email, l.Name, l.Slug, l.Color, l.IsSystem, l.IsHidden,
                                                l.SortOrder, l.ParentID, l.UnreadCount}));
    return tmpl::Value(std::move(out));
}

tmpl::Value savedSearchesValue(const std::vector<store::SavedSearch>& searches) {
    std::vector<tmpl::Value> out;
    out.reserve(searches.size());
    for (const store::SavedSearch& s : searches)
        out.push_back(tmpl::Value::record({{"ID", s.ID}, {"Email", s.Email}, {"Name", s.Name}, {"Query", s.Query}}));
    return tmpl::Value(std::move(out));
}

tmpl::Value appShellData(const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                         const tmpl::Value& page, std::string content) {
    // Two identities run through this function. Saved searches, delegated accounts and the chat
    // and calendar badges follow the session's user; the mail badge and contact labels follow the
    // acting account. Mixing them up would show one person's data under another's account.
    const std::string email = auth::GetEmail(r);
    const std::string sessionEmail = auth::GetSessionEmail(r);
    // For other keys, such as "chat", both totals go out as 0 whatever the page record holds.
    const bool withCounts = isOneOf(pageKey, {"mailbox", "message", "filters", "outbox", "settings", "delegates"});
    const bool isSettings = pageKey == "settings";
    const std::string scope = isSettings ? shellText(page, "AppScope") : std::string();

    std::string currentSlug;
    // The slug comes from the page for mailbox, message and notes, and also for keys in neither
    // list, which matches the mailbox fallback of contentTemplateFor. The keys in the second list
    // leave it empty.
    if (pageKey == "outbox") currentSlug = "outbox";
    else if (isOneOf(pageKey, {"mailbox", "message", "notes"}) ||
             !isOneOf(pageKey, {"filters", "settings", "contacts", "calendar", "chat", "delegates", "files"}))
        currentSlug = shellText(page, "CurrentLabelSlug");

    // Page key and scope together choose the sidebar and the settings link. "files" gives view
    // "files" and "/settings/files"; "outbox" keeps "messages" and "/settings". "settings" with
    // AppScope "chat" gives view "chat", "/settings/chat" and a hidden sidebar; without a scope
    // the view is empty, the link stays "/settings" and the sidebar shows.
    std::string sidebarView = "messages";
    if (isOneOf(pageKey, {"chat", "files", "notes", "calendar", "contacts"})) sidebarView = std::string(pageKey);
    else if (isSettings) sidebarView = scope;

    std::string settingsURL = "/settings";
    if (isSettings) {
        if (!scope.empty()) settingsURL = "/settings/" + scope;
    } else if (isOneOf(sidebarView, {"chat", "calendar", "contacts", "files", "notes"})) {
        settingsURL = "/settings/" + sidebarView;
    }

    // Held in a local so the pool outlives the references to it passed to the reads below.
    const std::shared_ptr<sql::Pool> pool = deps.store->pool();
    tmpl::Value saved(std::vector<tmpl::Value>{});
    if (auto s = store::GetSavedSearches(*pool, sessionEmail)) saved = savedSearchesValue(*s);

    tmpl::Value delegated = deps.delegatedAccounts ? deps.delegatedAccounts(sessionEmail) : tmpl::Value();
    // Covers both a missing lookup and one that returned something other than a list.
    if (delegated.kind() != tmpl::Value::Kind::List) delegated = tmpl::Value(std::vector<tmpl::Value>{});
    tmpl::Value contactLabels(std::vector<tmpl::Value>{});
    // Tests the view, not the page key, so the settings page with scope "contacts" loads these
    // labels too.
    if (sidebarView == "contacts" && deps.contactLabels) {
        tmpl::Value got = deps.contactLabels(email);
        if (got.kind() == tmpl::Value::Kind::List) contactLabels = got;
    }

    // Content goes in through html() because it is already rendered markup. The mail badge is read
    // for each page key, including those whose totals were set to 0 above.
    return tmpl::Value::record({
        {"Email", email},
        {"SessionEmail", sessionEmail},
        {"IsAdmin", auth::GetIsAdmin(r)},
        {"Labels", shellList(page, "Labels")},
        {"TotalUnread", withCounts ? shellInt(page, "TotalUnread") : 0},
        {"TotalRead", withCounts ? shellInt(page, "TotalRead") : 0},
        {"DarkMode", shellField(page, "DarkMode").truthy()},
        {"Settings", shellField(page, "Settings")},
        {"Content", tmpl::Value::html(std::move(content))},
        {"CurrentLabelSlug", currentSlug},
        {"DelegatedAccounts", delegated},
        {"SidebarView", sidebarView},
        {"ContactLabels", contactLabels},
        {"NoteLabels", pageKey == "notes" ? shellList(page, "NoteLabels") : tmpl::Value(std::vector<tmpl::Value>{})},
        {"SavedSearches", saved},
        {"Delegation", delegationValue(auth::GetDelegation(r))},
        {"SettingsURL", settingsURL},
        {"HideSidebar", pageKey == "chat" || (isSettings && !scope.empty())},
        {"TabBadgeMail", mailBadge(*pool, r, email)},
        {"TabBadgeChat", deps.chatUnread ? deps.chatUnread(sessionEmail) : int64_t{0}},
        {"TabBadgeCal", deps.calendarToday ? deps.calendarToday(sessionEmail) : int64_t{0}},
        {"AppVersion", config::Version},
        {"AssetVersion", deps.assetVersion ? deps.assetVersion() : assets::AssetVersion()},
    });
}

bool isFragmentRequest(const http::Request& r) { return r.headers.get("HX-Request") == "true"; }

tmpl::Value framedRecord(sql::Pool& db, const http::Request& r, std::vector<tmpl::Entry> fields,
                         const store::UserSettings* settings) {
    tmpl::Value settingsRecord;
    bool dark = false;
    // Settings passed by the caller must belong to the acting account, since they are used as
    // given and replace the read by auth::GetEmail.
    if (settings) {
        settingsRecord = settingsValue(*settings);
        dark = settings->DarkMode;
    } else if (auto s = store::GetUserSettings(db, auth::GetEmail(r))) {
        settingsRecord = settingsValue(*s);
        dark = s->DarkMode;
    } else {
        // s is still in scope in this branch and holds the error. The page renders all the same,
        // with DarkMode false and a default Value for Settings.
        log::printf("[shell] settings of {}: {}", auth::GetEmail(r), s.error().message);
    }
    fields.emplace_back("DarkMode", dark);
    fields.emplace_back("Settings", std::move(settingsRecord));
    return tmpl::Value::record(std::move(fields));
}

namespace {
// The page's content into out; a failure is the reply to send.
std::optional<Reply> shellRenderContent(const ShellTemplates& t, std::string_view pageKey, const tmpl::Value& page,
                                        std::string& out) {
    // An empty optional means success. On failure both callers return the reply and drop out, so
    // partly rendered text is not sent.
    if (Status st = t.content().execute(out, contentTemplateFor(pageKey), page); !st) {
        log::printf("[shell] {} content render error: {}", pageKey, st.error().message);
        return Reply::plainError(500, "Content render error");
    }
    return std::nullopt;
}
}  // namespace

Reply fragmentReply(const ShellTemplates& t, const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                    std::vector<tmpl::Entry> fields, PageOptions opts) {
    // The pointer returned by pool() lives until the end of this statement, long enough for the
    // call; framedRecord must not keep the reference.
    const tmpl::Value page = framedRecord(*deps.store->pool(), r, std::move(fields), opts.settings);
    std::string content;
    if (auto failed = shellRenderContent(t, pageKey, page, content)) return std::move(*failed);
    return Reply::html(std::move(content));
}

Reply pageReply(const ShellTemplates& t, const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                std::vector<tmpl::Entry> fields, PageOptions opts) {
    const tmpl::Value page = framedRecord(*deps.store->pool(), r, std::move(fields), opts.settings);
    // The shell around the content is tens of kilobytes.
    constexpr size_t kShellSize = 64 * 1024;
    std::string content;
    // A hint of 3,000,000 reserves 3,065,536 bytes. Without a hint the string grows as needed, so
    // small pages do not pay for a large buffer.
    if (opts.contentSizeHint) content.reserve(opts.contentSizeHint + kShellSize);
    if (auto failed = shellRenderContent(t, pageKey, page, content)) return std::move(*failed);
    // Taken before the move below, after which the string's size can no longer be relied on.
    const size_t contentSize = content.size();
    tmpl::Value data = appShellData(deps, r, pageKey, page, std::move(content));
    std::string out;
    // Uses the measured content size instead of the hint, so a poor estimate does not carry over
    // to the final buffer.
    if (opts.contentSizeHint) out.reserve(contentSize + kShellSize);
    if (Status st = t.shell().execute(out, "shell", data); !st) {
        log::printf("[shell] {} template error: {}", pageKey, st.error().message);
        return Reply::plainError(500, "Template error");
    }
    return Reply::html(std::move(out));
}

Reply documentReply(const tmpl::Set& set, std::string_view name, sql::Pool& db, const http::Request& r,
                    std::vector<tmpl::Entry> fields, std::string_view logTag, const store::UserSettings* settings) {
    const tmpl::Value page = framedRecord(db, r, std::move(fields), settings);
    // The lambda borrows set, name and page, which stay alive for the length of this call;
    // renderedHTML supplies the output string and turns a failed Status into the error reply.
    return renderedHTML([&](std::string& out) { return set.execute(out, name, page); }, logTag);
}

}  // namespace qv::web
