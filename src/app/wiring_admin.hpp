// The administration area's rows: the admin console and mailbox delegation, with the handler
// objects built from the environment. Resyncs go through the full-sync runner that sign-in
// and the sync route share, so an account never syncs twice at once.
#pragma once

#include <memory>
#include <vector>

#include "app/env.hpp"
#include "util/result.hpp"
#include "web/routes.hpp"

namespace qv::mail::sync {
class BackgroundSyncs;
}

namespace qv::mail::live {
class LoopManager;
}

namespace qv::app {

// Fails when the admin page does not parse or the shell templates do not load.
// The database switch stops and restarts `loops` (the node's new-mail loops).
Result<std::vector<web::Registration>> adminRouteRows(const Env& env,
                                                      std::shared_ptr<mail::sync::BackgroundSyncs> syncs,
                                                      std::shared_ptr<mail::live::LoopManager> loops);

}  // namespace qv::app
