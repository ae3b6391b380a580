// The iOS sender: alert notifications through the Apple push notification service over
// HTTP/2, authorised by an ES256 provider token minted at most once per 50 minutes.
// Thread-safe; see device_sender.hpp for the threads its notifications run on.
#pragma once

#include <memory>
#include <string>

#include "config/env.hpp"
#include "push/device_sender.hpp"
#include "util/crypto.hpp"
#include "util/result.hpp"

namespace qv::push::apns {

inline constexpr const char* kProductionEndpoint = "https://api.push.apple.com";
inline constexpr const char* kSandboxEndpoint = "https://api.sandbox.push.apple.com";

struct Settings {
    std::string keyPath, keyID, teamID, topic;
    std::string environment;  // "sandbox" exactly selects the sandbox endpoint
    std::string endpoint;     // replaces the endpoint chosen by the environment when set
};

class Sender final : public DeviceSender {
public:
    Sender(Settings s, crypto::PrivateKey key, std::string endpoint, SenderDeps deps);

    // The cached provider token, or a new one when none is cached or it expires within 5 minutes
    // (tokens are cached for 55 minutes). Holds the sender's mutex for the whole call.
    Result<std::string> authToken();
    const std::string& endpoint() const { return endpoint_; }

protected:
    bool send(const std::string& token, const Notification& n, std::function<void()> then) override;

private:
    const Settings settings_;
    const crypto::PrivateKey key_;
    const std::string endpoint_;
    CachedToken token_;  // guarded by mu_
};

// Errors, in this order: "apns: key path, key id, team id and topic are all required",
// "apns: read key: …", "apns: no PEM block in key file", "apns: parse pkcs8: …",
// "apns: key is not ECDSA (Apple .p8 keys are ES256)" (also for EC keys off P-256).
Result<std::shared_ptr<Sender>> NewSender(const Settings& s, SenderDeps deps);

// Reads APNS_KEY_PATH, APNS_KEY_ID, APNS_TEAM_ID, APNS_TOPIC, APNS_ENV and APNS_ENDPOINT from `env`
// and builds the sender, logging "[apns] enabled: topic=… env=…" or why iOS push is off (null).
std::shared_ptr<Sender> Configure(const config::EnvLookup& env, SenderDeps deps);

}  // namespace qv::push::apns
