// MailboxOpsHandler: operations on a whole view of the mailbox (mark a label read or unread,
// empty the trash, move all spam to the trash, list every id of a view for select-all), the
// single delete that also writes the move back to IMAP, the end-to-end test seed count and
// purge, and the account's saved searches.
//
// Changing operations need the edit right (checked first) and follow the action pattern of
// message_action_handlers.hpp. Error replies are {"error":…} through the plain error writer.
// Stateless; any number of requests run at once.
#pragma once

#include <memory>

#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

class MailboxOpsHandler {
public:
    explicit MailboxOpsHandler(ActionDeps deps) : deps_(std::move(deps)) {}

    void MarkAllRead(http::Request& r, http::ResponseWriter& w) const;            // POST /api/mailbox/mark-all-read
    void EmptyTrash(http::Request& r, http::ResponseWriter& w) const;             // POST /api/mailbox/empty-trash
    void MoveSpamToTrash(http::Request& r, http::ResponseWriter& w) const;        // POST /api/mailbox/spam-to-trash
    void DeleteMessageWithIMAP(http::Request& r, http::ResponseWriter& w) const;  // POST /api/messages/delete-imap
    void GetAllMessageIDs(http::Request& r, http::ResponseWriter& w) const;       // /api/messages/all-ids?label=
    void E2ESeedCount(http::Request& r, http::ResponseWriter& w) const;           // /api/testing/e2e-seed-count
    void PurgeE2ESeeds(http::Request& r, http::ResponseWriter& w) const;          // POST /api/testing/purge-e2e-seeds
    void ListSavedSearches(http::Request& r, http::ResponseWriter& w) const;      // /api/saved-searches
    void CreateSavedSearch(http::Request& r, http::ResponseWriter& w) const;      // POST /api/saved-searches/create
    void DeleteSavedSearch(http::Request& r, http::ResponseWriter& w) const;      // DELETE|POST /api/saved-searches/delete

private:
    ActionDeps deps_;
};

}  // namespace qv::web
