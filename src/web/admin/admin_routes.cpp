/*
 * Builds the lists of route registrations for the admin console, for mailbox export and seeding,
 * and for delegation. Two small helpers produce the rows: one sets the defaults shared by the
 * family, the other adds the administrator demand on top. Handler objects come in through
 * AdminRouteHandlers and are bound to their member functions here, so a row carries what it needs
 * to answer a request. Paths that answer several methods get one row whose dispatcher picks the
 * handler by method. Nothing is served here; the caller receives the rows by value.
 */
#include "web/admin/admin_routes.hpp"

#include "web/dispatchers.hpp"

namespace qv::web {

namespace {

// Administration and delegation act for the signed-in user: no row takes delegation.
Registration row(std::string pattern, Guard guard, RouteHandler handler, bool writes = false) {
    // DelegatedUse::None is fixed here, so a route that should take delegation cannot be built
    // with this helper.
    return Registration{std::move(pattern), guard, DelegatedUse::None, writes, false, std::move(handler)};
}

// A route for administrators only: others are refused on the request head.
Registration adminRow(std::string pattern, Guard guard, RouteHandler handler, bool writes = false) {
    // The administrator demand is added to the guard, which still decides about session and
    // method.
    Registration r = row(std::move(pattern), guard, std::move(handler), writes);
    r.adminOnly = true;
    return r;
}

}  // namespace

std::vector<Registration> adminRoutes(const AdminRouteHandlers& h) {
    std::vector<Registration> rows;
    auto page = bindMethod(h.admin, &AdminHandler::Page);
    // Plain row() on purpose: the page handler itself redirects a non-administrator to the
    // settings page, which adminRow's early refusal would prevent.
    for (const char* p : {"/settings/admin", "/settings/chat/admin", "/settings/calendar/admin",
                          "/settings/notes/admin", "/settings/contacts/admin"})
        rows.push_back(row(p, Guard::Session, page));
    rows.push_back(adminRow("/api/admin/user-counts", Guard::Session, bindMethod(h.admin, &AdminHandler::UserCounts)));
    rows.push_back(
        adminRow("/api/admin/toggle-admin", Guard::SessionPostOnly, bindMethod(h.admin, &AdminHandler::ToggleAdmin)));
    rows.push_back(
        adminRow("/api/admin/sync-progress", Guard::Session, bindMethod(h.api, &AdminAPIHandler::SyncProgress)));
    // The trailing true marks the row as writing, which keeps it off read methods although its
    // guard is the plain session one.
    rows.push_back(adminRow("/api/admin/resync", Guard::Session, bindMethod(h.api, &AdminAPIHandler::Resync), true));
    // Without the flag in the row, the refusal comes from ClusterStatus, which answers 403 "admin
    // only" itself.
    rows.push_back(
        row("/api/admin/cluster", Guard::Session, bindMethod(h.cluster, &AdminClusterHandler::ClusterStatus)));
    // The order of the arguments matters: the first handler serves GET, the second POST, and both
    // have the same type, so a swap would still compile.
    rows.push_back(adminRow("/api/admin/db-config", Guard::Session,
                            dbConfigDispatcher(bindMethod(h.db, &DBSwitchHandler::DBConfigInfo).handler(),
                                               bindMethod(h.db, &DBSwitchHandler::DBTest).handler())));
    rows.push_back(adminRow("/api/admin/db-config/switch", Guard::SessionPostOnly,
                            bindMethod(h.db, &DBSwitchHandler::DBSwitch), true));
    rows.push_back(adminRow("/api/admin/db-config/migration-status", Guard::Session,
                            bindMethod(h.db, &DBSwitchHandler::DBMigrationStatus)));
    return rows;
}

std::vector<Registration> exportRoutes(const AdminRouteHandlers& h) {
    std::vector<Registration> rows;
    auto method = [&](auto m) { return bindMethod(h.exports, m); };
    rows.push_back(
        adminRow("/api/admin/export-mailbox", Guard::Session, method(&AdminExportHandler::ExportMailbox), true));
    rows.push_back(adminRow("/api/admin/export-status", Guard::Session, method(&AdminExportHandler::ExportStatus)));
    rows.push_back(adminRow("/api/admin/export-download", Guard::Session, method(&AdminExportHandler::AdminDownload)));
    // Kept in a variable because its options must be set before the row is moved into the list.
    Registration upload =
        adminRow("/api/admin/seed-upload", Guard::Session, method(&AdminExportHandler::UploadSeedFile), true);
    upload.options.maxBodyBytes = kMaxSeedUploadBytes;
    upload.options.tooLargeBody = R"({"error":"upload too large or invalid"})";
    rows.push_back(std::move(upload));
    rows.push_back(adminRow("/api/admin/seed-account", Guard::Session, method(&AdminExportHandler::SeedAccount), true));
    rows.push_back(adminRow("/api/admin/seed-status", Guard::Session, method(&AdminExportHandler::SeedStatus)));
    // An open guard goes with plain row(): adminRow would demand an administrator for a link that
    // works without a session.
    rows.push_back(row("/download/", Guard::Open, method(&AdminExportHandler::DownloadFile)));
    return rows;
}

std::vector<Registration> delegationRoutes(const AdminRouteHandlers& h) {
    std::vector<Registration> rows;
    rows.push_back(
        row("/settings/delegates", Guard::Session, bindMethod(h.delegatesPage, &DelegatesPageHandler::Page)));
    auto method = [&](Result<Reply> (DelegationHandler::*m)(http::Request&) const) {
        return bindMethod(h.delegation, m).handler();
    };
    // The four handlers stand in the order GET, POST, PUT, DELETE; their types are alike, so the
    // compiler would not notice a mix-up.
    rows.push_back(row(
        "/api/delegates", Guard::Session,
        delegatesDispatcher(method(&DelegationHandler::ListDelegations), method(&DelegationHandler::CreateDelegation),
                            method(&DelegationHandler::UpdateDelegation),
                            method(&DelegationHandler::DeleteDelegation))));
    rows.push_back(row("/api/delegates/accounts", Guard::Session, method(&DelegationHandler::GetAccounts)));
    rows.push_back(row("/api/delegates/switch", Guard::Session, method(&DelegationHandler::SwitchAccount)));
    return rows;
}

}  // namespace qv::web
