// Mail's route family: every route of the mail area with its guards, delegated use and
// method rule, bound to the mail handler objects.
//
// Assembly, once, before serving (app/ builds the handler objects from its Env):
//   MailRouteHandlers h{.mailbox = mailbox, .actions = actions, ..., .compose = compose};
//   registerRoutes(router, mailRoutes(h), guards, testRoutes);
#pragma once

#include <memory>
#include <vector>

#include "http/handler.hpp"
#include "web/routes.hpp"

namespace qv::web {

class MailboxHandler;
class MessageActionHandler;
class BulkHandler;
class LabelHandler;
class CountsHandler;
class MailboxOpsHandler;
class SpamHandler;
class FilterHandler;
class FiltersPageHandler;
class SyncHandler;
class MailtoHelperHandler;
class ComposeHandler;
class InviteHandler;

// The routes keep these alive. A null one leaves its rows without a handler, which
// registerRoutes refuses.
struct MailRouteHandlers {
    std::shared_ptr<const MailboxHandler> mailbox = nullptr;
    std::shared_ptr<const MessageActionHandler> actions = nullptr;
    std::shared_ptr<const BulkHandler> bulk = nullptr;
    std::shared_ptr<const LabelHandler> labels = nullptr;
    std::shared_ptr<const CountsHandler> counts = nullptr;
    std::shared_ptr<const MailboxOpsHandler> ops = nullptr;
    std::shared_ptr<const SpamHandler> spam = nullptr;
    std::shared_ptr<const FilterHandler> filters = nullptr;
    std::shared_ptr<const FiltersPageHandler> filtersPage = nullptr;
    std::shared_ptr<const SyncHandler> sync = nullptr;
    std::shared_ptr<const MailtoHelperHandler> mailto = nullptr;
    std::shared_ptr<const ComposeHandler> compose = nullptr;  // also the outbox under /mailbox/
    std::shared_ptr<const InviteHandler> invites = nullptr;   // the invitation card's API
};

// The mailbox pages, message actions and queries, labels and counts, mailbox-wide operations
// and saved searches, filter rules, compose and scheduled sending, message details and
// downloads and synchronisation control.
std::vector<Registration> mailRoutes(const MailRouteHandlers& h);

// /mailbox/: the mailbox's list and message pages, and compose's outbox; empty when either
// handler object is missing.
http::Handler mailboxPages(std::shared_ptr<const MailboxHandler> mailbox,
                           std::shared_ptr<const ComposeHandler> compose);

}  // namespace qv::web
