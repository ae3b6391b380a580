// The mail area's handlers, put into the guarded-route table: mailbox and message pages,
// message and bulk actions, labels and counts, mailbox-wide operations, sync control, spam
// feedback, filter rules, the mailto helper, compose and the outbox.
#pragma once

#include <memory>

#include "app/services.hpp"
#include "config/env.hpp"
#include "util/result.hpp"
#include "web/auth_routes.hpp"
#include "web/shell.hpp"

namespace qv::app {

// The shell's lookups of the subsystems this build has (delegation, chat and calendar badges).
web::ShellDeps shellDeps();

// Fails when a page text of the mail area does not parse.
Status addMailHandlers(web::HandlerTable& table, const RouteContext& ctx, const config::EnvLookup& env,
                       const std::shared_ptr<const web::ShellTemplates>& shell);

}  // namespace qv::app
