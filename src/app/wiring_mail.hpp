// The mail area's handler objects, built from the environment for mail's route family
// (web/mail/mail_routes.hpp): mailbox and message pages, message and bulk actions, labels and
// counts, mailbox-wide operations, sync control, spam feedback, filter rules, the mailto
// helper, compose and the outbox.
#pragma once

#include <memory>

#include "app/services.hpp"
#include "config/env.hpp"
#include "mail/sync/background_syncs.hpp"
#include "util/result.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/shell.hpp"

namespace qv::mail::live {
class LoopManager;
}

namespace qv::app {

// The shell's lookups of the subsystems this build has (delegation, chat and calendar badges).
web::ShellDeps shellDeps(const Env& env);

// Full synchronisations in the background with the process's configuration: one runner that
// sign-in, re-entry and the sync route share.
std::shared_ptr<mail::sync::BackgroundSyncs> backgroundSyncs(const Env& env,
                                                             std::shared_ptr<mail::live::LoopManager> loops);

// The mail area's handler objects for mail's route family; fails when a page text of the
// mail area does not parse.
Result<web::MailRouteHandlers> mailRouteHandlers(const Env& env, const config::EnvLookup& vars,
                                                 const std::shared_ptr<const web::ShellTemplates>& shell,
                                                 std::shared_ptr<mail::sync::BackgroundSyncs> syncs,
                                                 const std::shared_ptr<mail::live::LoopManager>& loops);

}  // namespace qv::app
