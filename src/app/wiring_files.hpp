// The files area's routes.
#pragma once

#include "app/services.hpp"
#include "config/env.hpp"

namespace qv::app {

// In test mode (QV_TEST_MODE), QV_TEST_LEASE_SECONDS (1 or more) shortens the 60-second edit
// lease so that its lapse can be watched.
RouteFamily filesFamily(const config::EnvLookup& vars);

}  // namespace qv::app
