/*
 * Describes the mail area's URLs as data: each row joins a path pattern to the guard, the
 * delegated use and the handler method that serve it. Rows bind methods to the shared handler
 * objects through bindMethod, while the pages below /mailbox/ come from two objects and are first
 * joined into one handler by mailboxPages. Nothing is registered or served here; the caller hands
 * the returned rows to registerRoutes. Access rules are therefore decided by the row and not by
 * the method it names, and moving a method to another row changes who may call it.
 */
#include "web/mail/mail_routes.hpp"

#include "web/dispatchers.hpp"
#include "web/invite_handlers.hpp"
#include "web/mail/bulk_handlers.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/filter_handlers.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"
#include "web/mail/mailto_helper_handlers.hpp"
#include "web/mail/message_action_handlers.hpp"
#include "web/mail/spam_handlers.hpp"
#include "web/mail/sync_handlers.hpp"

namespace qv::web {

// Six pages share the single /mailbox/ pattern, and mailboxDispatcher chooses among them for a
// request. The two outbox pages belong to the compose object and the other four to the mailbox
// object, which is why both are needed. Since there is only one row for all six, its session guard
// and its Read use apply to the outbox pages as well, although the routes under /api/compose ask
// for Send. The calls to handler() turn each binding into a plain http::Handler for the
// dispatcher; the rows in mailRoutes pass the binding itself.
http::Handler mailboxPages(std::shared_ptr<const MailboxHandler> mailbox,
                           std::shared_ptr<const ComposeHandler> compose) {
    // Checked before anything is bound, so that one missing object empties the whole handler
    // instead of leaving some pages bound to a null pointer. With mailbox set and compose null,
    // for example, the four mailbox pages are withheld too. The empty result then travels through
    // the /mailbox/ row to registerRoutes, which refuses it, so the mistake shows when the routes
    // are assembled and not when a user first opens the outbox.
    if (!mailbox || !compose) return {};
    // The members are named, and C++ requires named initialisers to follow the order in which the
    // struct declares them, so a new page has to be placed where the dispatcher's struct has it. A
    // member left out would be value-initialised without a compile error, so adding a page to the
    // struct means adding its binding here by hand.
    return mailboxDispatcher({
        .OutboxFragment = bindMethod(compose, &ComposeHandler::OutboxFragment).handler(),
        .OutboxPage = bindMethod(compose, &ComposeHandler::OutboxPage).handler(),
        .MessageDetailFragment = bindMethod(mailbox, &MailboxHandler::MessageDetailFragment).handler(),
        .MessageDetail = bindMethod(mailbox, &MailboxHandler::MessageDetail).handler(),
        .MessageListFragment = bindMethod(mailbox, &MailboxHandler::MessageListFragment).handler(),
        .MailboxView = bindMethod(mailbox, &MailboxHandler::MailboxView).handler(),
    });
}

// SessionPostOnly leaves the method check to the guard. Rows with Guard::Session and a changing
// action admit other methods as far as the guard goes, and some of them set writes. The delegated
// use states what a delegate needs: Read to look, Edit to change mail, Send for compose and for
// answering invitations. Starting a synchronisation is POST only but needs just Read. The mailto
// helper row names no use and keeps the field's default. Rows marked testOnly depend on the
// testRoutes argument of registerRoutes. Sending and scheduling carry their own body limit,
// kComposeMaxRequestBytes.
std::vector<Registration> mailRoutes(const MailRouteHandlers& h) {
    // clang-format off
    return {
        // Mailbox pages
        {.pattern = "/mailbox/", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = mailboxPages(h.mailbox, h.compose)},
        // Actions on one message
        {.pattern = "/api/messages/star", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.actions, &MessageActionHandler::ToggleStar)},
        {.pattern = "/api/messages/archive", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.actions, &MessageActionHandler::ArchiveMessage)},
        {.pattern = "/api/messages/delete", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.actions, &MessageActionHandler::DeleteMessageHandler)},
        {.pattern = "/api/messages/read", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.actions, &MessageActionHandler::MarkRead)},
        {.pattern = "/api/messages/spam", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.spam, &SpamHandler::MarkSpam)},
        {.pattern = "/api/messages/ham", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.spam, &SpamHandler::MarkHam)},
        {.pattern = "/api/messages/bulk/not-spam", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.spam, &SpamHandler::BulkNotSpam)},
        // Message queries
        {.pattern = "/api/messages/since", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.mailbox, &MailboxHandler::MessagesSince)},
        {.pattern = "/api/search", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.mailbox, &MailboxHandler::SearchAPI)},
        // Actions on many messages
        {.pattern = "/api/messages/bulk/archive", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.bulk, &BulkHandler::Archive)},
        {.pattern = "/api/messages/bulk/delete", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.bulk, &BulkHandler::Delete)},
        {.pattern = "/api/messages/bulk/read", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.bulk, &BulkHandler::MarkRead)},
        {.pattern = "/api/messages/bulk/add-label", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.bulk, &BulkHandler::AddLabel)},
        {.pattern = "/api/messages/bulk/remove-label", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.bulk, &BulkHandler::RemoveLabel)},
        // Labels and counts
        {.pattern = "/api/labels", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.labels, &LabelHandler::List)},
        {.pattern = "/api/labels/create", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.labels, &LabelHandler::Create)},
        {.pattern = "/api/labels/update", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.labels, &LabelHandler::Update)},
        {.pattern = "/api/labels/delete", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.labels, &LabelHandler::Delete)},
        {.pattern = "/api/sidebar/tree", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.labels, &LabelHandler::SidebarTree)},
        {.pattern = "/api/labels/counts", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.labels, &LabelHandler::Counts)},
        {.pattern = "/api/counts", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.counts, &CountsHandler::Get)},
        // Mailbox-wide operations and saved searches
        {.pattern = "/api/mailbox/mark-all-read", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::MarkAllRead)},
        {.pattern = "/api/mailbox/empty-trash", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::EmptyTrash)},
        {.pattern = "/api/mailbox/spam-to-trash", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::MoveSpamToTrash)},
        {.pattern = "/api/messages/delete-imap", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::DeleteMessageWithIMAP)},
        {.pattern = "/api/messages/all-ids", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.ops, &MailboxOpsHandler::GetAllMessageIDs)},
        {.pattern = "/api/testing/e2e-seed-count", .guard = Guard::Session, .use = DelegatedUse::Read, .testOnly = true, .handler = bindMethod(h.ops, &MailboxOpsHandler::E2ESeedCount)},
        {.pattern = "/api/testing/purge-e2e-seeds", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .testOnly = true, .handler = bindMethod(h.ops, &MailboxOpsHandler::PurgeE2ESeeds)},
        {.pattern = "/api/saved-searches", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.ops, &MailboxOpsHandler::ListSavedSearches)},
        {.pattern = "/api/saved-searches/create", .guard = Guard::Session, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::CreateSavedSearch)},
        {.pattern = "/api/saved-searches/delete", .guard = Guard::Session, .use = DelegatedUse::Edit, .handler = bindMethod(h.ops, &MailboxOpsHandler::DeleteSavedSearch)},
        // Filter rules and their page (the delete checks its methods itself)
        {.pattern = "/filters", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.filtersPage, &FiltersPageHandler::Page)},
        {.pattern = "/api/filters", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.filters, &FilterHandler::List)},
        {.pattern = "/api/filters/create", .guard = Guard::Session, .use = DelegatedUse::Edit, .writes = true, .handler = bindMethod(h.filters, &FilterHandler::Create)},
        {.pattern = "/api/filters/update", .guard = Guard::Session, .use = DelegatedUse::Edit, .writes = true, .handler = bindMethod(h.filters, &FilterHandler::Update)},
        {.pattern = "/api/filters/delete", .guard = Guard::Session, .use = DelegatedUse::Edit, .handler = bindMethod(h.filters, &FilterHandler::Delete)},
        {.pattern = "/api/filters/run-on-inbox", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Edit, .handler = bindMethod(h.filters, &FilterHandler::RunOnInbox)},
        // Compose and scheduled sending
        {.pattern = "/compose", .guard = Guard::Session, .use = DelegatedUse::Send, .handler = bindMethod(h.compose, &ComposeHandler::Page)},
        {.pattern = "/api/compose", .guard = Guard::Session, .use = DelegatedUse::Send, .writes = true, .handler = bindMethod(h.compose, &ComposeHandler::Send), .options = {.maxBodyBytes = kComposeMaxRequestBytes}},
        {.pattern = "/api/compose/schedule", .guard = Guard::Session, .use = DelegatedUse::Send, .writes = true, .handler = bindMethod(h.compose, &ComposeHandler::Schedule), .options = {.maxBodyBytes = kComposeMaxRequestBytes}},
        {.pattern = "/api/compose/scheduled", .guard = Guard::Session, .use = DelegatedUse::Send, .handler = bindMethod(h.compose, &ComposeHandler::ListScheduled)},
        {.pattern = "/api/compose/scheduled/cancel", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Send, .writes = true, .handler = bindMethod(h.compose, &ComposeHandler::CancelScheduled)},
        {.pattern = "/api/compose/scheduled/reschedule", .guard = Guard::Session, .use = DelegatedUse::Send, .writes = true, .handler = bindMethod(h.compose, &ComposeHandler::RescheduleScheduled)},
        // Message details and downloads
        {.pattern = "/api/messages/get", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.mailbox, &MailboxHandler::MessageJSON)},
        {.pattern = "/api/mailto-helper/download", .guard = Guard::Session, .handler = bindMethod(h.mailto, &MailtoHelperHandler::Download)},
        {.pattern = "/api/messages/headers", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.mailbox, &MailboxHandler::MessageHeaders)},
        {.pattern = "/api/attachments/", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.mailbox, &MailboxHandler::ServeAttachment)},
        // Meeting invitations
        {.pattern = "/api/invites/get", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.invites, &InviteHandler::Get)},
        {.pattern = "/api/invites/rsvp", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Send, .writes = true, .handler = bindMethod(h.invites, &InviteHandler::RSVP)},
        // Synchronisation
        {.pattern = "/api/sync", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Read, .handler = bindMethod(h.sync, &SyncHandler::TriggerSync)},
        {.pattern = "/api/sync/status", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = bindMethod(h.sync, &SyncHandler::SyncStatus)},
        {.pattern = "/api/sync/start", .guard = Guard::SessionPostOnly, .use = DelegatedUse::Read, .handler = bindMethod(h.sync, &SyncHandler::StartIdle)},
    };
    // clang-format on
}

}  // namespace qv::web
