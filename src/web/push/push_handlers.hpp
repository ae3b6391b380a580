// The device registry's routes: a phone registers and unregisters its push token and sets its
// own chat push scope, always for the signed-in user (a delegation does not reach devices).
// Holds only the store handle; any number of requests at once.
#pragma once

#include <memory>
#include <vector>

#include "http/request.hpp"
#include "web/reply.hpp"
#include "web/routes.hpp"

namespace qv::store {
class Handle;
}

namespace qv::web {

class PushHandler {
public:
    explicit PushHandler(std::shared_ptr<store::Handle> store) : store_(std::move(store)) {}

    // /api/push/register: {device_token, platform (empty: "ios"), device_name} -> {"ok":"1"}.
    Result<Reply> Register(http::Request& r) const;
    // /api/push/register/unregister: the body's device_token, else ?token=; only the user's own row goes.
    Result<Reply> Unregister(http::Request& r) const;
    // /api/push/scope: GET ?device_token= -> {"chat_notify_scope": "dm" or ""}; any other method
    // {device_token, chat_notify_scope "all"|"dm"} -> {"ok":"1"}.
    Result<Reply> SetScope(http::Request& r) const;

private:
    std::shared_ptr<store::Handle> store_;
};

// The three rows behind the session guard; register and unregister change data (405 on GET).
std::vector<Registration> pushRoutes(std::shared_ptr<const PushHandler> push);

}  // namespace qv::web
