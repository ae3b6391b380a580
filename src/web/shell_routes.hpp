// The routes of the web core's own pages: "/", /api/version, the settings and the first-run
// set-up.
#pragma once

#include <memory>
#include <vector>

#include "web/root_handlers.hpp"
#include "web/routes.hpp"
#include "web/settings_handlers.hpp"
#include "web/setup_handlers.hpp"

namespace qv::web {

struct ShellRouteHandlers {
    std::shared_ptr<const RootHandler> root;
    std::shared_ptr<const SettingsHandler> settings;
    std::shared_ptr<const SetupHandler> setup;
    std::shared_ptr<const SetupAPI> setupAPI;  // optional: without it /api/setup/ is not registered
};

// Open: "/", "/api/version", "/setup", "/api/setup/" (sub-paths). Session guard (delegated use none): "/settings",
// "/settings/chat|calendar|notes|contacts|filters" (the page) and "/api/settings" (GET and
// HEAD read; POST, PUT, PATCH and DELETE update; anything else 405).
std::vector<Registration> shellRegistrations(const ShellRouteHandlers& h);

}  // namespace qv::web
