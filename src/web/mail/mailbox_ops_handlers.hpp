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

    Result<Reply> MarkAllRead(http::Request& r) const;            // POST /api/mailbox/mark-all-read
    Result<Reply> EmptyTrash(http::Request& r) const;             // POST /api/mailbox/empty-trash
    Result<Reply> MoveSpamToTrash(http::Request& r) const;        // POST /api/mailbox/spam-to-trash
    Result<Reply> DeleteMessageWithIMAP(http::Request& r) const;  // POST /api/messages/delete-imap
    Result<Reply> GetAllMessageIDs(http::Request& r) const;       // /api/messages/all-ids?label=
    Result<Reply> E2ESeedCount(http::Request& r) const;           // /api/testing/e2e-seed-count
    Result<Reply> PurgeE2ESeeds(http::Request& r) const;          // POST /api/testing/purge-e2e-seeds
    Result<Reply> ListSavedSearches(http::Request& r) const;      // /api/saved-searches
    Result<Reply> CreateSavedSearch(http::Request& r) const;      // POST /api/saved-searches/create
    Result<Reply> DeleteSavedSearch(http::Request& r) const;      // DELETE|POST /api/saved-searches/delete

private:
    ActionDeps deps_;
};

}  // namespace qv::web
