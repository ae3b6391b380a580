// Phone push in the server: the outbound HTTP client, the iOS and Android senders behind
// app::PushSender, and the device registry's route family.
#pragma once

#include <memory>

#include "app/services.hpp"

namespace qv::app {

// The process's outbound client: c-ares resolution, extra trust anchors from OUTBOUND_CA_FILE,
// completions on `tasks`.
std::shared_ptr<net::Client> newOutboundClient(const config::EnvLookup& env, std::shared_ptr<util::TaskGroup> tasks);

// The senders, configured from `env` (APNS_* and FCM_* keys, the endpoints' overrides).
std::unique_ptr<PushSender> iosPushSender(config::EnvLookup env);
std::unique_ptr<PushSender> androidPushSender(config::EnvLookup env);

// /api/push/register, /api/push/register/unregister, /api/push/scope.
RouteFamily pushFamily();

// New mail to both platforms' senders (those configured), for the mail loops.
void notifyNewMailPush(const Env& env, std::string_view email, std::string_view body, std::string_view title,
                       int64_t id);

}  // namespace qv::app
