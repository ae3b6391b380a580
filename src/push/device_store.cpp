/*
 * Answers the senders' questions about devices and chat scopes from the store. One adapter serves
 * both platforms: the platform string fixed when it is built narrows only the token listing, while
 * deletion and the scope lookups go by token or address alone.
 */
#include "push/device_store.hpp"

#include "store/handle.hpp"
#include "store/push/devices.hpp"
#include "store/user_settings.hpp"

namespace qv::push {

namespace {

class RegistryStore final : public DeviceStore {
public:
    RegistryStore(std::shared_ptr<store::Handle> store, std::string platform)
        : store_(std::move(store)), platform_(std::move(platform)) {}

    Result<std::vector<std::string>> PushTokensFor(std::string_view email) override {
        return store::PushTokensOf(*store_->pool(), email, platform_);
    }
    Status DeletePushToken(std::string_view token) override { return store::DeletePushDevice(*store_->pool(), token); }
    std::string ChatScopeFor(std::string_view token) override {
        return store::PushDeviceChatScope(*store_->pool(), token).value_or("");
    }
    // The scope is derived from one yes or no question: an account that is notified of "channel"
    // messages gets "all", and one that is not gets "dm".
    std::string AccountChatScope(std::string_view email) override {
        return store::ChatNotifiesKind(*store_->pool(), email, "channel") ? "all" : "dm";
    }

private:
    std::shared_ptr<store::Handle> store_;
    const std::string platform_;
};

}  // namespace

std::shared_ptr<DeviceStore> PushStore(std::shared_ptr<store::Handle> store) {
    return std::make_shared<RegistryStore>(std::move(store), "ios");
}

std::shared_ptr<DeviceStore> AndroidPushStore(std::shared_ptr<store::Handle> store) {
    return std::make_shared<RegistryStore>(std::move(store), "android");
}

}  // namespace qv::push
