// The calendar route family: its two handler objects, built once per router from the
// environment (store handle, hub, task group, clock).
#include "app/wiring_calendar.hpp"

#include "app/wiring_mail.hpp"
#include "events/hub.hpp"
#include "web/calendar/calendar_routes.hpp"

namespace qv::app {

RouteFamily calendarFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        web::CalendarDeps deps;
        deps.store = env.store;
        deps.shell = *shell;
        deps.shellDeps = shellDeps(env);
        if (events::Hub* hub = env.hub) {
            deps.broadcast = [hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
                hub->Broadcast(email, type, data);
            };
        }
        deps.tasks = env.tasks;
        deps.clock = env.clock;
        deps.displayZone = env.displayZone;
        deps.localZone = env.localZone;
        return web::calendarRoutes(std::make_shared<const web::CalendarHandler>(std::move(deps)),
                                   std::make_shared<const web::PublicCalendarAPI>(env.store, env.clock, env.localZone));
    };
}

}  // namespace qv::app
