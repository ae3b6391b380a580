/*
 * Connects the phone-push senders of both platforms to the environment and passes notifications on
 * to them. A single class serves both, told apart by two functions: one builds the sender from the
 * variables, the other makes its device store. The calls must come in order: Attach supplies the
 * HTTP client, clock and store, Configure builds the sender, and SetDeviceStore gives it the
 * devices. Until Configure has succeeded, notifications are dropped silently.
 */
#include "app/wiring_push.hpp"

#include "net/client.hpp"
#include "push/apns.hpp"
#include "push/fcm.hpp"
#include "store/handle.hpp"
#include "web/push/push_handlers.hpp"

namespace qv::app {

namespace {

// One platform's sender as the assembly sees it.
class PlatformPush final : public PushSender {
public:
    using Build = std::function<std::shared_ptr<push::DeviceSender>(const config::EnvLookup&, push::SenderDeps)>;
    using Devices = std::function<std::shared_ptr<push::DeviceStore>(std::shared_ptr<store::Handle>)>;

    PlatformPush(config::EnvLookup vars, Build build, Devices devices)
        : vars_(std::move(vars)), build_(std::move(build)), devices_(std::move(devices)) {}

    // Only stores the parts; nothing is built until Configure.
    void Attach(const Env& env) override {
        deps_ = push::SenderDeps{env.http, env.clock};
        store_ = env.store;
    }
    bool Configure() override {
        // Without an HTTP client or a clock nothing is built, so calling this before Attach gives
        // false.
        if (!deps_.http || !deps_.clock) return false;
        sender_ = build_(vars_, deps_);
        return sender_ != nullptr;
    }
    void SetDeviceStore() override {
        // Does nothing before a successful Configure. A repeated Configure replaces the sender, so
        // this must then be called again.
        if (sender_ && store_) sender_->SetDeviceStore(devices_(store_));
    }
    void NotifyNewMail(std::string_view email, std::string_view body, std::string_view title, int64_t id) override {
        if (sender_) sender_->NotifyNewMail(email, body, title, id);
    }
    void NotifyChat(std::string_view recipient, std::string_view author, std::string_view conversation,
                    std::string_view preview, int64_t conversationID, int64_t threadRootID,
                    std::string_view kind) override {
        if (sender_) sender_->NotifyChat(recipient, author, conversation, preview, conversationID, threadRootID, kind);
    }

private:
    config::EnvLookup vars_;
    Build build_;
    Devices devices_;
    push::SenderDeps deps_;
    std::shared_ptr<store::Handle> store_;
    // Null means not configured, and the methods that use it test for that. It is set without a
    // lock, so configuration must be finished before other threads send notifications.
    std::shared_ptr<push::DeviceSender> sender_;
};

}  // namespace

// The client shares ownership of the task group it is given for callbacks, so the group lives at
// least as long as the client's options do.
std::shared_ptr<net::Client> newOutboundClient(const config::EnvLookup& env, std::shared_ptr<util::TaskGroup> tasks) {
    net::ClientOptions o;
    o.extraCAFile = env("OUTBOUND_CA_FILE").value_or("");
    o.callbacks = std::move(tasks);
    return std::make_shared<net::Client>(std::move(o));
}

std::unique_ptr<PushSender> iosPushSender(config::EnvLookup env) {
    return std::make_unique<PlatformPush>(
        std::move(env),
        [](const config::EnvLookup& e, push::SenderDeps d) { return push::apns::Configure(e, std::move(d)); },
        push::PushStore);
}

// Differs from the iOS sender only in the builder and the device store; the two must belong to the
// same platform.
std::unique_ptr<PushSender> androidPushSender(config::EnvLookup env) {
    return std::make_unique<PlatformPush>(
        std::move(env),
        [](const config::EnvLookup& e, push::SenderDeps d) { return push::fcm::Configure(e, std::move(d)); },
        push::AndroidPushStore);
}

RouteFamily pushFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        return web::pushRoutes(std::make_shared<const web::PushHandler>(env.store));
    };
}

// Tries iOS first, then Android, skipping a sender that is null. Nothing is returned, so the
// caller does not learn whether a notification went out.
void notifyNewMailPush(const Env& env, std::string_view email, std::string_view body, std::string_view title,
                       int64_t id) {
    for (const auto& sender : {env.iosPush, env.androidPush})
        if (sender) sender->NotifyNewMail(email, body, title, id);
}

}  // namespace qv::app
