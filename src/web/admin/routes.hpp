// The administration route family: the admin console (page and /api/admin/ endpoints) and
// mailbox delegation (page and /api/delegates…). Every row is behind the session guard and
// acts for the signed-in user; the console checks the administrator flag in each handler.
#pragma once

#include <memory>
#include <vector>

#include "web/admin/admin_handlers.hpp"
#include "web/admin/delegation_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

struct AdminRouteHandlers {
    std::shared_ptr<const AdminHandler> admin;
    std::shared_ptr<const AdminAPIHandler> api;
    std::shared_ptr<const DelegationHandler> delegation;
    std::shared_ptr<const DelegatesPageHandler> delegatesPage;
};

// /settings/admin and its four per-application variants, /api/admin/user-counts,
// /api/admin/toggle-admin (POST only, else 405 "Method not allowed"), /api/admin/sync-progress,
// /api/admin/resync (never on a read method).
std::vector<Registration> adminRoutes(const AdminRouteHandlers& h);
// /settings/delegates, /api/delegates (GET, POST, PUT, DELETE, else 405), /api/delegates/accounts
// and /api/delegates/switch.
std::vector<Registration> delegationRoutes(const AdminRouteHandlers& h);

}  // namespace qv::web
