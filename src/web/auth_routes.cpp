#include "web/auth_routes.hpp"

#include "http/reply.hpp"
#include "http/request.hpp"

namespace qv::web {

namespace {

using RowGuard = Guard;
using RowUse = DelegatedUse;

// clang-format off
constexpr GuardedRoute kGuardedRoutes[] = {
    // Password re-entry
    {"/reauth", RowGuard::Session, RowUse::None, "ReauthHandler.Page"},
    {"/api/auth/reauth", RowGuard::Session, RowUse::None, "ReauthHandler.Update"},
    // The spreadsheet engine's files
    {"/cellweave/", RowGuard::Session, RowUse::None, "CellweaveHandler.Assets"},
    {"/cellweave-test", RowGuard::Session, RowUse::None, "CellweaveHandler.TestPage", false, true},
    // Mailbox pages
    {"/mailbox/", RowGuard::Session, RowUse::Read, "mailboxDispatcher"},
    // Actions on one message
    {"/api/messages/star", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxHandler.ToggleStar"},
    {"/api/messages/archive", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxHandler.ArchiveMessage"},
    {"/api/messages/delete", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxHandler.DeleteMessageHandler"},
    {"/api/messages/read", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxHandler.MarkRead"},
    {"/api/messages/spam", RowGuard::SessionPostOnly, RowUse::Edit, "SpamHandler.MarkSpam"},
    {"/api/messages/ham", RowGuard::SessionPostOnly, RowUse::Edit, "SpamHandler.MarkHam"},
    {"/api/messages/bulk/not-spam", RowGuard::SessionPostOnly, RowUse::Edit, "SpamHandler.BulkNotSpam"},
    // Message queries
    {"/api/messages/since", RowGuard::Session, RowUse::Read, "MailboxHandler.MessagesSince"},
    {"/api/search", RowGuard::Session, RowUse::Read, "MailboxHandler.SearchAPI"},
    // Actions on many messages
    {"/api/messages/bulk/archive", RowGuard::SessionPostOnly, RowUse::Edit, "BulkHandler.Archive"},
    {"/api/messages/bulk/delete", RowGuard::SessionPostOnly, RowUse::Edit, "BulkHandler.Delete"},
    {"/api/messages/bulk/read", RowGuard::SessionPostOnly, RowUse::Edit, "BulkHandler.MarkRead"},
    {"/api/messages/bulk/add-label", RowGuard::SessionPostOnly, RowUse::Edit, "BulkHandler.AddLabel"},
    {"/api/messages/bulk/remove-label", RowGuard::SessionPostOnly, RowUse::Edit, "BulkHandler.RemoveLabel"},
    // Labels and counts
    {"/api/labels", RowGuard::Session, RowUse::Read, "LabelHandler.List"},
    {"/api/labels/create", RowGuard::SessionPostOnly, RowUse::Edit, "LabelHandler.Create"},
    {"/api/labels/update", RowGuard::SessionPostOnly, RowUse::Edit, "LabelHandler.Update"},
    {"/api/labels/delete", RowGuard::SessionPostOnly, RowUse::Edit, "LabelHandler.Delete"},
    {"/api/sidebar/tree", RowGuard::Session, RowUse::Read, "LabelHandler.SidebarTree"},
    {"/api/labels/counts", RowGuard::Session, RowUse::Read, "LabelHandler.Counts"},
    {"/api/counts", RowGuard::Session, RowUse::Read, "CountsHandler.Get"},
    // Mailbox-wide operations and saved searches
    {"/api/mailbox/mark-all-read", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxOpsHandler.MarkAllRead"},
    {"/api/mailbox/empty-trash", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxOpsHandler.EmptyTrash"},
    {"/api/mailbox/spam-to-trash", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxOpsHandler.MoveSpamToTrash"},
    {"/api/messages/delete-imap", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxOpsHandler.DeleteMessageWithIMAP"},
    {"/api/messages/all-ids", RowGuard::Session, RowUse::Read, "MailboxOpsHandler.GetAllMessageIDs"},
    {"/api/testing/e2e-seed-count", RowGuard::Session, RowUse::Read, "MailboxOpsHandler.E2ESeedCount", false, true},
    {"/api/testing/purge-e2e-seeds", RowGuard::SessionPostOnly, RowUse::Edit, "MailboxOpsHandler.PurgeE2ESeeds", false, true},
    {"/api/saved-searches", RowGuard::Session, RowUse::Read, "MailboxOpsHandler.ListSavedSearches"},
    {"/api/saved-searches/create", RowGuard::Session, RowUse::Edit, "MailboxOpsHandler.CreateSavedSearch"},
    {"/api/saved-searches/delete", RowGuard::Session, RowUse::Edit, "MailboxOpsHandler.DeleteSavedSearch"},
    // Filter rules and their page (the delete checks its methods itself)
    {"/filters", RowGuard::Session, RowUse::Read, "FiltersPageHandler.Page"},
    {"/api/filters", RowGuard::Session, RowUse::Read, "FilterHandler.List"},
    {"/api/filters/create", RowGuard::Session, RowUse::Edit, "FilterHandler.Create", true},
    {"/api/filters/update", RowGuard::Session, RowUse::Edit, "FilterHandler.Update", true},
    {"/api/filters/delete", RowGuard::Session, RowUse::Edit, "FilterHandler.Delete"},
    {"/api/filters/run-on-inbox", RowGuard::SessionPostOnly, RowUse::Edit, "FilterHandler.RunOnInbox"},
    // Phone push registration
    {"/api/push/register", RowGuard::Session, RowUse::None, "PushHandler.Register", true},
    {"/api/push/register/unregister", RowGuard::Session, RowUse::None, "PushHandler.Unregister", true},
    {"/api/push/scope", RowGuard::Session, RowUse::None, "PushHandler.SetScope"},
    // Compose and scheduled sending
    {"/compose", RowGuard::Session, RowUse::Send, "ComposeHandler.Page"},
    {"/api/compose", RowGuard::Session, RowUse::Send, "ComposeHandler.Send", true},
    {"/api/compose/schedule", RowGuard::Session, RowUse::Send, "ComposeHandler.Schedule", true},
    {"/api/compose/scheduled", RowGuard::Session, RowUse::Send, "ComposeHandler.ListScheduled"},
    {"/api/compose/scheduled/cancel", RowGuard::SessionPostOnly, RowUse::Send, "ComposeHandler.CancelScheduled", true},
    {"/api/compose/scheduled/reschedule", RowGuard::Session, RowUse::Send, "ComposeHandler.RescheduleScheduled", true},
    // Message details, invitations and downloads
    {"/api/messages/get", RowGuard::Session, RowUse::Read, "MailboxHandler.MessageJSON"},
    {"/api/invites/get", RowGuard::Session, RowUse::Read, "InviteHandler.Get"},
    {"/api/invites/rsvp", RowGuard::Session, RowUse::Send, "InviteHandler.RSVP", true},
    {"/api/mailto-helper/download", RowGuard::Session, RowUse::None, "MailtoHelperHandler.Download"},
    {"/api/messages/headers", RowGuard::Session, RowUse::Read, "MailboxHandler.MessageHeaders"},
    {"/api/attachments/", RowGuard::Session, RowUse::Read, "MailboxHandler.ServeAttachment"},
    // Synchronisation and live events
    {"/api/sync", RowGuard::SessionPostOnly, RowUse::Read, "SyncHandler.TriggerSync"},
    {"/api/sync/status", RowGuard::Session, RowUse::Read, "SyncHandler.SyncStatus"},
    {"/api/sync/start", RowGuard::SessionPostOnly, RowUse::Read, "SyncHandler.StartIdle"},
    {"/api/events", RowGuard::Session, RowUse::None, "SSEHandler.ServeHTTP"},
    // Contacts
    {"/contacts", RowGuard::Session, RowUse::None, "ContactsHandler.Page"},
    {"/api/contacts/autocomplete", RowGuard::Session, RowUse::None, "ContactsHandler.Autocomplete"},
    {"/api/contacts/create", RowGuard::Session, RowUse::None, "ContactsHandler.Create", true},
    {"/api/contacts/update", RowGuard::Session, RowUse::None, "ContactsHandler.Update", true},
    {"/api/contacts/delete", RowGuard::Session, RowUse::None, "ContactsHandler.Delete", true},
    {"/api/contacts/labels/create", RowGuard::Session, RowUse::None, "ContactsHandler.CreateLabel", true},
    {"/api/contacts/labels/delete", RowGuard::Session, RowUse::None, "ContactsHandler.DeleteLabel", true},
    {"/api/contacts/labels/add", RowGuard::Session, RowUse::None, "ContactsHandler.AddLabel", true},
    {"/api/contacts/labels/remove", RowGuard::Session, RowUse::None, "ContactsHandler.RemoveLabel", true},
    // Notes and chat pages
    {"/notes", RowGuard::Session, RowUse::None, "NotesHandler.Page"},
    {"/chat", RowGuard::Session, RowUse::None, "ChatHandler.Page"},
    // Chat
    {"/api/chat/bootstrap", RowGuard::Session, RowUse::None, "ChatHandler.Bootstrap"},
    {"/api/chat/search", RowGuard::Session, RowUse::None, "ChatHandler.Search"},
    {"/api/chat/messages", RowGuard::Session, RowUse::None, "ChatHandler.Messages"},
    {"/api/chat/messages/send", RowGuard::Session, RowUse::None, "ChatHandler.Send", true},
    {"/api/chat/read", RowGuard::Session, RowUse::None, "ChatHandler.Read", true},
    {"/api/chat/typing", RowGuard::Session, RowUse::None, "ChatHandler.Typing", true},
    {"/api/chat/channels", RowGuard::Session, RowUse::None, "ChatHandler.Channels"},
    {"/api/chat/channels/create", RowGuard::Session, RowUse::None, "ChatHandler.CreateChannel", true},
    {"/api/chat/channels/join", RowGuard::Session, RowUse::None, "ChatHandler.Join", true},
    {"/api/chat/channels/leave", RowGuard::Session, RowUse::None, "ChatHandler.Leave", true},
    {"/api/chat/channels/invite", RowGuard::Session, RowUse::None, "ChatHandler.Invite", true},
    {"/api/chat/channels/remove", RowGuard::Session, RowUse::None, "ChatHandler.Remove", true},
    {"/api/chat/channels/set-role", RowGuard::Session, RowUse::None, "ChatHandler.SetRole", true},
    {"/api/chat/members", RowGuard::Session, RowUse::None, "ChatHandler.Members"},
    {"/api/chat/invite-users", RowGuard::Session, RowUse::None, "ChatHandler.InviteUsers", true},
    {"/api/chat/dm/request", RowGuard::Session, RowUse::None, "ChatHandler.DMRequest", true},
    {"/api/chat/dm/users", RowGuard::Session, RowUse::None, "ChatHandler.DMUsers"},
    {"/api/chat/dm/rules", RowGuard::Session, RowUse::None, "ChatHandler.DMRules"},
    {"/api/chat/dm/decide", RowGuard::Session, RowUse::None, "ChatHandler.DMDecide", true},
    {"/api/chat/upload", RowGuard::Session, RowUse::None, "ChatHandler.ChatUpload", true},
    // Bot administration
    {"/api/chat/admin/bots", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotsList"},
    {"/api/chat/admin/bots/create", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotsCreate", true},
    {"/api/chat/admin/bots/invite", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotInvite", true},
    {"/api/chat/admin/bots/uninvite", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotUninvite", true},
    {"/api/chat/admin/bots/rename", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotRename", true},
    {"/api/chat/admin/bots/delete", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotDelete", true},
    {"/api/chat/admin/bots/channels", RowGuard::Session, RowUse::None, "ChatHandler.ChatBotChannels"},
    // Bot API
    {"/api/chat/bot/send", RowGuard::APIKey, RowUse::None, "ChatHandler.BotSend", true},
    {"/api/chat/bot/upload", RowGuard::APIKey, RowUse::None, "ChatHandler.BotUpload", true},
    {"/api/chat/bot/register", RowGuard::APIKey, RowUse::None, "ChatHandler.BotRegister", true},
    {"/api/chat/bot/stream", RowGuard::APIKey, RowUse::None, "ChatHandler.BotStream", true},
    {"/api/chat/bot/events", RowGuard::APIKey, RowUse::None, "ChatHandler.BotEventsSSE"},
    {"/api/chat/bot/messages", RowGuard::APIKey, RowUse::None, "ChatHandler.BotMessages"},
    // Chat attachments
    {"/api/chat/attachments/", RowGuard::Session, RowUse::None, "ChatHandler.ChatAttachmentServe"},
    // Notes
    {"/api/notes/create", RowGuard::Session, RowUse::None, "NotesHandler.Create", true},
    {"/api/notes/get", RowGuard::Session, RowUse::None, "NotesHandler.Get"},
    {"/api/notes/sheet-preview", RowGuard::Session, RowUse::None, "NotesHandler.SheetPreview"},
    {"/api/notes/update", RowGuard::Session, RowUse::None, "NotesHandler.Update", true},
    {"/api/notes/delete", RowGuard::Session, RowUse::None, "NotesHandler.Delete", true},
    {"/api/notes/versions", RowGuard::Session, RowUse::None, "NotesHandler.Versions"},
    {"/api/notes/restore-version", RowGuard::Session, RowUse::None, "NotesHandler.RestoreVersion", true},
    {"/api/notes/shares", RowGuard::Session, RowUse::None, "NotesHandler.Shares"},
    {"/api/notes/set-shares", RowGuard::Session, RowUse::None, "NotesHandler.SetShares", true},
    {"/api/notes/labels/create", RowGuard::Session, RowUse::None, "NotesHandler.CreateLabel", true},
    {"/api/notes/labels/delete", RowGuard::Session, RowUse::None, "NotesHandler.DeleteLabel", true},
    {"/api/notes/folders", RowGuard::Session, RowUse::None, "NotesHandler.FoldersList"},
    {"/api/notes/folders/create", RowGuard::Session, RowUse::None, "NotesHandler.FoldersCreate", true},
    {"/api/notes/folders/rename", RowGuard::Session, RowUse::None, "NotesHandler.FoldersRename", true},
};
// clang-format on

template <class H, class M>
http::Handler bindAuth(const std::shared_ptr<const H>& obj, M method) {
    return [obj, method](http::Request& r, http::ResponseWriter& w) { ((*obj).*method)(r, w); };
}

}  // namespace

auth::DelegatedUse toAuthUse(DelegatedUse use) {
    switch (use) {
        case DelegatedUse::Read: return auth::DelegatedUse::Read;
        case DelegatedUse::Edit: return auth::DelegatedUse::Edit;
        case DelegatedUse::Send: return auth::DelegatedUse::Send;
        case DelegatedUse::None: break;
    }
    return auth::DelegatedUse::None;
}

GuardFactories authGuards(auth::GuardEnv env) {
    GuardFactories g;
    g.session = [env](http::Handler inner, DelegatedUse use) {
        return auth::Auth(env, std::move(inner), toAuthUse(use));
    };
    g.postOnly = [](http::Handler inner) { return auth::requirePost(std::move(inner)); };
    g.apiKey = [store = env.store](http::Handler inner) { return auth::APIKeyAuth(store, std::move(inner)); };
    return g;
}

http::Handler refuseReadMethods(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") {
            w.header().set("Allow", "POST, PUT, PATCH, DELETE");
            return http::methodNotAllowed(w);
        }
        inner(r, w);
    };
}

std::span<const GuardedRoute> guardedRoutes() { return kGuardedRoutes; }

std::vector<Registration> guardedRegistrations(const HandlerTable& handlers, bool testMode) {
    std::vector<Registration> rows;
    rows.reserve(std::size(kGuardedRoutes));
    for (const GuardedRoute& g : kGuardedRoutes) {
        if (g.testOnly && !testMode) continue;
        Registration row;
        row.pattern = std::string(g.pattern);
        row.guard = g.guard;
        row.use = g.use;
        auto it = handlers.find(g.handler);
        row.handler = it != handlers.end() && it->second
                          ? it->second
                          : http::Handler([](http::Request&, http::ResponseWriter& w) { http::notFound(w); });
        if (g.writes) row.handler = refuseReadMethods(std::move(row.handler));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Registration> authRegistrations(const AuthRouteHandlers& h) {
    std::vector<Registration> rows;
    auto open = [&](std::string pattern, http::Handler handler) {
        Registration r;
        r.pattern = std::move(pattern);
        r.guard = Guard::Open;
        r.handler = std::move(handler);
        rows.push_back(std::move(r));
    };
    auto session = [&](std::string pattern, http::Handler handler) {
        Registration r;
        r.pattern = std::move(pattern);
        r.guard = Guard::Session;
        r.use = DelegatedUse::None;
        r.handler = std::move(handler);
        rows.push_back(std::move(r));
    };
    open("/login", bindAuth(h.auth, &AuthHandler::Login));
    open("/api/auth/login", bindAuth(h.auth, &AuthHandler::Login));
    open("/api/auth/logout", bindAuth(h.auth, &AuthHandler::Logout));
    open("/api/auth/check", bindAuth(h.auth, &AuthHandler::Check));
    session("/api/api-keys/generate", bindAuth(h.apiKeys, &APIKeyHandler::Generate));
    session("/api/api-keys/list", bindAuth(h.apiKeys, &APIKeyHandler::List));
    session("/api/api-keys/revoke", bindAuth(h.apiKeys, &APIKeyHandler::Revoke));
    return rows;
}

void addAuthHandlers(HandlerTable& table, const AuthRouteHandlers& h) {
    table["ReauthHandler.Page"] = bindAuth(h.reauth, &ReauthHandler::Page);
    table["ReauthHandler.Update"] = bindAuth(h.reauth, &ReauthHandler::Update);
}

}  // namespace qv::web
