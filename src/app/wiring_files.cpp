// The files route family: its one handler object, built once per router from the environment.
#include "app/wiring_files.hpp"

#include "app/wiring_mail.hpp"
#include "app/wiring_streams.hpp"
#include "events/sheet_hub.hpp"
#include "http/stream.hpp"
#include "web/files/files_routes.hpp"
#include "web/views.hpp"

namespace qv::app {

namespace {

web::SheetRelayHooks sheetRelayHooks(const Env& env) {
    web::SheetRelayHooks hooks;
    if (!env.sheets) return hooks;  // an environment without the hub: the relay answers 503
    hooks.streamQueue = events::kSheetQueue + events::kSheetControlRoom;
    hooks.publishOps = [hub = env.sheets](int64_t file, std::vector<store::SheetOp> ops) {
        hub->PublishSheet(file, events::SheetRelayEvent{"ops", std::move(ops), {}, 0});
    };
    hooks.openStream = [hub = env.sheets](std::shared_ptr<http::Stream> out, int64_t file, std::string address,
                                          int64_t after, std::shared_ptr<sql::Pool> db,
                                          web::SheetRelayHooks::Check check) {
        hub->OpenSheetStream(std::move(out), file, std::move(address), after, *db, std::move(check));
    };
    hooks.session = [env](const http::Request& r) -> web::SheetRelayHooks::Check { return streamSessionCheck(env, r); };
    return hooks;
}

}  // namespace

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
        deps.relay = sheetRelayHooks(env);
        return web::filesRoutes(std::make_shared<const web::FilesHandler>(std::move(deps)));
    };
}

}  // namespace qv::app
