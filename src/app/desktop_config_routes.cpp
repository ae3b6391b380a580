// The desktop's own routes as rows of the route table: the guards every route shares decide who
// may save the mail servers, the handler only answers.
#include "app/services.hpp"

namespace qv::app {

RouteFamily desktopConfigFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        if (!env.desktopConfig) return std::vector<web::Registration>{};
        const std::shared_ptr<DesktopConfigHandler> desk = env.desktopConfig;
        auto refuseOtherMethods = [](http::Request&) -> Result<web::Reply> {
            return web::Reply::jsonError(405, "Method not allowed");
        };
        // clang-format off
        return std::vector<web::Registration>{
            {.pattern = "GET /api/desktop/mail-config", .handler = web::bindMethod(desk, &DesktopConfigHandler::Get)},
            {.pattern = "POST /api/desktop/mail-config", .guard = web::Guard::FirstRun, .writes = true,
             .handler = web::bindMethod(desk, &DesktopConfigHandler::Save), .adminOnly = true},
            {.pattern = "/api/desktop/mail-config", .handler = web::adaptReplyHandler(refuseOtherMethods)},
        };
        // clang-format on
    };
}

}  // namespace qv::app
