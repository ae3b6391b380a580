// The administration route family: the admin console (page and /api/admin/ endpoints) and
// mailbox delegation (page and /api/delegates…). Every row is behind the session guard and
// acts for the signed-in user; the console checks the administrator flag in each handler.
#pragma once

#include <memory>
#include <vector>

#include "web/admin/admin_export_handlers.hpp"
#include "web/admin/admin_handlers.hpp"
#include "web/admin/cluster_handler.hpp"
#include "web/admin/db_handlers.hpp"
#include "web/admin/delegation_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

struct AdminRouteHandlers {
    std::shared_ptr<const AdminHandler> admin;
    std::shared_ptr<const AdminAPIHandler> api;
    std::shared_ptr<const AdminClusterHandler> cluster;
    std::shared_ptr<const DBSwitchHandler> db;
    std::shared_ptr<const DelegationHandler> delegation;
    std::shared_ptr<const DelegatesPageHandler> delegatesPage;
    std::shared_ptr<const AdminExportHandler> exports;
};

// /settings/admin and its four per-application variants, /api/admin/user-counts,
// /api/admin/toggle-admin (POST only, else 405 "Method not allowed"), /api/admin/sync-progress,
// /api/admin/resync (never on a read method), /api/admin/cluster, /api/admin/db-config (GET
// DBConfigInfo, POST DBTest, else 405), /api/admin/db-config/switch (POST only) and
// /api/admin/db-config/migration-status.
std::vector<Registration> adminRoutes(const AdminRouteHandlers& h);
// Mailbox exports and seeding: /api/admin/export-mailbox, /api/admin/seed-upload (up to
// kMaxSeedUploadBytes) and /api/admin/seed-account never on a read method; export-status,
// export-download and seed-status; and the public one-time link /download/ (no session).
std::vector<Registration> exportRoutes(const AdminRouteHandlers& h);
// /settings/delegates, /api/delegates (GET, POST, PUT, DELETE, else 405), /api/delegates/accounts
// and /api/delegates/switch.
std::vector<Registration> delegationRoutes(const AdminRouteHandlers& h);

}  // namespace qv::web
