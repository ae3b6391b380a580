// The routes that fan out further by sub-path or method. Each takes its targets as
// handlers (they arrive with their subsystems); a target left empty answers 404.
#pragma once

#include "http/handler.hpp"

namespace qv::web {

// /mailbox/: by the number of path segments after "/mailbox/" and the HX-Request header.
struct MailboxTargets {
    http::Handler OutboxFragment, OutboxPage;            // ComposeHandler
    http::Handler MessageDetailFragment, MessageDetail;  // MailboxHandler
    http::Handler MessageListFragment, MailboxView;      // MailboxHandler
};
http::Handler mailboxDispatcher(MailboxTargets t);

// /api/admin/db-config: GET DBConfigInfo, POST DBTest, else 405.
http::Handler dbConfigDispatcher(http::Handler DBConfigInfo, http::Handler DBTest);
// /api/settings: GET GetSettings, every other method UpdateSettings.
http::Handler settingsDispatcher(http::Handler GetSettings, http::Handler UpdateSettings);
// /api/delegates: GET, POST, PUT, DELETE, else 405.
http::Handler delegatesDispatcher(http::Handler ListDelegations, http::Handler CreateDelegation,
                                  http::Handler UpdateDelegation, http::Handler DeleteDelegation);

}  // namespace qv::web
