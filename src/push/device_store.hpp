// What a push sender needs of the device registry, and the two adapters on the store that the
// server assembly hands to the senders. Implementations are called from task-group workers,
// several at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::store {
class Handle;
}

namespace qv::push {

class DeviceStore {
public:
    virtual ~DeviceStore() = default;
    // The account's tokens of the sender's platform, in registration order.
    virtual Result<std::vector<std::string>> PushTokensFor(std::string_view email) = 0;
    // Removes the token whoever holds it (the service reported it gone).
    virtual Status DeletePushToken(std::string_view token) = 0;
    // The device's own scope ("dm"); empty when it follows its account or the lookup fails.
    virtual std::string ChatScopeFor(std::string_view token) = 0;
    // "all" or "dm" from the account's chat notification scope; "all" when unreadable.
    virtual std::string AccountChatScope(std::string_view email) = 0;
};

// The iOS adapter (platform "ios") and the Android one (platform "android"), stateless: every
// call goes to the handle's current pool.
std::shared_ptr<DeviceStore> PushStore(std::shared_ptr<store::Handle> store);
std::shared_ptr<DeviceStore> AndroidPushStore(std::shared_ptr<store::Handle> store);

}  // namespace qv::push
