// The files route family: its one handler object, built once per router from the environment.
#include "app/wiring_files.hpp"

#include "app/wiring_mail.hpp"
#include "app/wiring_streams.hpp"
#include "events/sheet_hub.hpp"
#include "http/stream.hpp"
#include "store/files/sheet_ops.hpp"
#include "web/files/files_routes.hpp"
#include "web/views.hpp"

namespace qv::app {

namespace {

// Takes the operations by value so that their author, command and parameters can be moved instead
// of copied; order and sequence numbers are kept.
std::vector<events::RelayOp> relayOps(std::vector<store::SheetOp> ops) {
    std::vector<events::RelayOp> out;
    out.reserve(ops.size());
    for (auto& op : ops) out.push_back({op.Seq, std::move(op.Author), std::move(op.Command), std::move(op.Params)});
    return out;
}

web::SheetRelayHooks sheetRelayHooks(const Env& env) {
    if (!env.sheets) return {};  // an environment without the hub: the relay answers 503
    web::SheetRelayHooks hooks = sheetRelay(env.sheets);
    // The closure outlives this call, so it holds its own copy of the environment. It runs per
    // request and returns the check that goes with that request's stream.
    hooks.session = [env](const http::Request& r) -> web::SheetRelayHooks::Check { return streamSessionCheck(env, r); };
    return hooks;
}

}  // namespace

// Both closures share ownership of the hub, so it lives at least as long as the hooks.
web::SheetRelayHooks sheetRelay(std::shared_ptr<events::SheetHub> hub) {
    web::SheetRelayHooks hooks;
    // Control messages get room on top of the queue for commands.
    hooks.streamQueue = events::kSheetQueue + events::kSheetControlRoom;
    hooks.publishOps = [hub](int64_t file, std::vector<store::SheetOp> ops) {
        hub->PublishSheet(file, events::SheetRelayEvent{"ops", relayOps(std::move(ops)), {}, 0});
    };
    hooks.openStream = [hub](std::shared_ptr<http::Stream> out, int64_t file, std::string address, int64_t after,
                             std::shared_ptr<sql::Pool> db, web::SheetRelayHooks::Check check) {
        // The backlog holds the pool and file id by value, so it stays usable after this call
        // returns. Each call reads one page of at most `limit` operations, and a failed read is
        // passed on as an error.
        const events::RelayBacklog backlog = [db, file](int64_t from,
                                                        int64_t limit) -> Result<std::vector<events::RelayOp>> {
            auto page = store::SheetOpsSince(*db, file, from, limit);
            if (!page) return page.error();
            return relayOps(std::move(*page));
        };
        hub->OpenSheetStream(std::move(out), file, std::move(address), after, backlog, std::move(check));
    };
    return hooks;
}

// The variables are read once, when the family is made, and each router built from it gets the
// same lifetime. In test mode a value of 5 gives a 5-second lease, while 0, a negative number or
// no value keeps kLeaseLifetime. Outside test mode the seconds are not read.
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
        // The viewer gets its own copy of the file template set, and stays null when the views
        // have none.
        if ((*views)->file()) deps.viewer = std::make_shared<const tmpl::Set>(*(*views)->file());
        deps.attachmentDir = env.cfg->AttachmentDir;
        deps.leaseLifetime = lifetime;
        deps.relay = sheetRelayHooks(env);
        return web::filesRoutes(std::make_shared<const web::FilesHandler>(std::move(deps)));
    };
}

}  // namespace qv::app
