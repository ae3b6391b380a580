// BulkHandler: archive, delete, mark read or unread, and add or remove a label on a list of
// message ids given as JSON {"message_ids":[…], "is_read":…, "label_id":…}. Each follows the
// single actions' pattern (message_action_handlers.hpp): edit right, one store transaction for
// the acting account, one write-back job for the whole list (none for label changes, which
// stay local), then `labels_changed` with the ids as sent. Stateless; any number of requests
// run at once.
#pragma once

#include <memory>

#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

class BulkHandler {
public:
    explicit BulkHandler(ActionDeps deps) : deps_(std::move(deps)) {}

    Result<Reply> Archive(http::Request& r) const;      // /api/messages/bulk/archive
    Result<Reply> Delete(http::Request& r) const;       // /api/messages/bulk/delete
    Result<Reply> MarkRead(http::Request& r) const;     // /api/messages/bulk/read
    Result<Reply> AddLabel(http::Request& r) const;     // /api/messages/bulk/add-label
    Result<Reply> RemoveLabel(http::Request& r) const;  // /api/messages/bulk/remove-label

private:
    enum class Op { Archive, Delete, Read, AddLabel, RemoveLabel };
    Reply run(Op op, http::Request& r) const;
    ActionDeps deps_;
};

}  // namespace qv::web
