/*
 * Lists the web core's own pages as route rows, pairing each path with its guard and bound
 * handler; setup requests get a row when their handler is present.
 */
#include "web/shell_routes.hpp"

namespace qv::web {

std::vector<Registration> shellRegistrations(const ShellRouteHandlers& h) {
    std::vector<Registration> rows;
    auto add = [&](std::string pattern, Guard guard, RouteHandler handler) {
        rows.push_back({.pattern = std::move(pattern), .guard = guard, .handler = std::move(handler)});
    };
    add("/", Guard::Open, bindMethod(h.root, &RootHandler::ServeHTTP));
    add("/api/version", Guard::Open, adaptReplyHandler(&VersionAPI));
    add("/setup", Guard::Open, bindMethod(h.setup, &SetupHandler::Page));
    if (h.setupAPI) add("/api/setup/", Guard::Open, bindMethod(h.setupAPI, &SetupAPI::ServeHTTP));
    // Shared by the six paths below. "/api/settings" has one row for all methods, so telling them
    // apart is left to SettingsHandler::API.
    auto page = bindMethod(h.settings, &SettingsHandler::Page);
    for (const char* p : {"/settings", "/settings/chat", "/settings/calendar", "/settings/notes", "/settings/contacts",
                          "/settings/filters"})
        add(p, Guard::Session, page);
    add("/api/settings", Guard::Session, bindMethod(h.settings, &SettingsHandler::API));
    return rows;
}

}  // namespace qv::web
