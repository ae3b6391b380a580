// The files area's routes.
#pragma once

#include <memory>

#include "app/services.hpp"
#include "config/env.hpp"
#include "web/files/files_handlers.hpp"

namespace qv::events {
class SheetHub;
}

namespace qv::app {

// The relay hooks of the files handler on the sheets' hub: commands published as "ops", a
// stream's backlog read from the files area's log. No session check (the caller adds one).
web::SheetRelayHooks sheetRelay(std::shared_ptr<events::SheetHub> hub);

// In test mode (QV_TEST_MODE), QV_TEST_LEASE_SECONDS (1 or more) shortens the 60-second edit
// lease so that its lapse can be watched.
RouteFamily filesFamily(const config::EnvLookup& vars);

}  // namespace qv::app
