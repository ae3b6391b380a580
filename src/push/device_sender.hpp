// What the iOS and Android senders share: the notify entry points, the walk over an account's
// devices (one after another, each send started when the previous one has ended, no worker
// held while a request is out), the chat scope rule and the per-device back-off table.
//
// Threads: NotifyNewMail and NotifyChat are called on the caller's background task; they read
// the device list there, start the first send and return. Later sends start on the task that
// runs the previous send's completion. SetDeviceStore is called once at start, before any
// notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/content.hpp"
#include "push/device_store.hpp"
#include "util/time.hpp"

namespace qv::net {
class Client;
}

namespace qv::push {

// What both senders are built with.
struct SenderDeps {
    std::shared_ptr<net::Client> http;   // never null
    std::shared_ptr<const Clock> clock;  // never null
};

inline constexpr std::chrono::seconds kBackOff{60};
inline constexpr std::chrono::seconds kRequestTimeout{15};

// A bearer token a service grants for a while, renewed five minutes before it runs out.
struct CachedToken {
    std::string value;
    Time expiry{};
    bool freshAt(Time t) const { return !value.empty() && t < expiry - std::chrono::seconds(300); }
    void keep(std::string v, Time t, std::chrono::seconds lifetime) {
        value = std::move(v);
        expiry = t + lifetime;
    }
};

class DeviceSender : public std::enable_shared_from_this<DeviceSender> {
public:
    virtual ~DeviceSender() = default;

    void SetDeviceStore(std::shared_ptr<DeviceStore> store) { store_ = std::move(store); }
    void NotifyNewMail(std::string_view account, std::string_view body, std::string_view title, int64_t messageID);
    void NotifyChat(std::string_view recipient, std::string_view authorName, std::string_view conversationName,
                    std::string_view preview, int64_t conversationID, int64_t threadRootID, std::string_view kind);

protected:
    DeviceSender(std::string tag, SenderDeps deps) : tag_(std::move(tag)), deps_(std::move(deps)) {}

    // Sends one notification to one device. Returns false when it finished at once (backed
    // off, no token); true when `then` will be called once the send has ended.
    virtual bool send(const std::string& token, const Notification& n, std::function<void()> then) = 0;

    // Back-off table; mu_ guards it and the subclass's token cache.
    bool backedOff(const std::string& token);
    void clearBackOff(const std::string& token);
    void backOff(const std::string& token);
    // Asks the device store to forget a token the service reported gone, logging either way.
    void prune(const std::string& token);
    Time now() const { return deps_.clock->now(); }

    const std::string tag_;  // "apns" or "fcm"
    const SenderDeps deps_;
    std::shared_ptr<DeviceStore> store_;
    std::mutex mu_;

private:
    struct Walk;
    void sendToUser(std::string_view account, Notification n, std::optional<std::string> chatKind);
    void step(std::shared_ptr<Walk> walk);

    std::map<std::string, Time, std::less<>> backOff_;
};

}  // namespace qv::push
