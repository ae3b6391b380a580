// The server's services for tests of its routes alone: no mail loops, no queue workers and no
// ownership reconciler run beside the requests.
#pragma once

#include "app/services.hpp"

namespace qv::app {

inline Services routesOnlyServices(config::EnvLookup env) {
    Services s = defaultServices(std::move(env));
    s.bindMailLoops = nullptr;
    s.startIdleLoopsForAllUsers = nullptr;
    s.newOutboxWorker = nullptr;
    s.newSchedulerWorker = nullptr;
    s.ownershipReconciler = nullptr;
    return s;
}

}  // namespace qv::app
