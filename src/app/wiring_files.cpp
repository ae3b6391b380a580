// The files route family: its one handler object, built once per router from the environment.
#include "app/wiring_files.hpp"

#include "app/wiring_mail.hpp"
#include "web/files/files_routes.hpp"
#include "web/views.hpp"

namespace qv::app {

RouteFamily filesFamily(const config::EnvLookup& vars) {
    std::chrono::seconds lifetime = store::kLeaseLifetime;
    if (config::getEnvBool(vars, "QV_TEST_MODE", false)) {
        const int64_t s = config::getEnvInt(vars, "QV_TEST_LEASE_SECONDS", 0);
        if (s > 0) lifetime = std::chrono::seconds(s);
    }
    return [lifetime](const Env& env) -> Result<std::vector<web::Registration>> {
        auto views = web::Views::loadEmbedded();
        if (!views) return views.error().wrap("templates");
        web::FilesDeps deps;
        deps.store = env.store;
        deps.shell = web::ShellTemplates::from(**views);
        deps.shellDeps = shellDeps(env);
        if ((*views)->file()) deps.viewer = std::make_shared<const tmpl::Set>(*(*views)->file());
        deps.attachmentDir = env.cfg->AttachmentDir;
        deps.leaseLifetime = lifetime;
        return web::filesRoutes(std::make_shared<const web::FilesHandler>(std::move(deps)));
    };
}

}  // namespace qv::app
