// The Android sender: notifications through Firebase Cloud Messaging's HTTP v1 API,
// authorised by an access token that a signed OAuth assertion (RS256) is exchanged for and that
// is cached for 55 minutes. While an exchange is out, this sender's other sends wait for its
// result (queued, not on threads of their own). Thread-safe; see device_sender.hpp.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/env.hpp"
#include "push/device_sender.hpp"
#include "util/crypto.hpp"
#include "util/result.hpp"

namespace qv::push::fcm {

inline constexpr const char* kTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kAPIURL = "https://fcm.googleapis.com";
inline constexpr const char* kScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr const char* kChannel = "quorvane_suite_events";

struct Endpoints {
    std::string tokenURL = kTokenURL;  // also the assertion's audience
    std::string apiURL = kAPIURL;      // the messaging root
    std::string scope = kScope;
};

struct Account {
    std::string projectID, clientEmail;
    crypto::PrivateKey key;
};

// The PEM text's first block as PKCS#1 RSA, else PKCS#8 (that parse error returned as it is).
// Errors "no PEM block in private_key", "private key is not RSA".
Result<crypto::PrivateKey> parseRSAPrivatePEM(std::string_view pem);

// The JSON text of the `message` object for one device (members in alphabetical order).
std::string fcmMessage(const std::string& token, const Notification& n);

class Sender final : public DeviceSender {
public:
    Sender(Account account, Endpoints endpoints, SenderDeps deps);

    // Calls `done` with the cached access token, or after one exchange with the token endpoint
    // (shared by every send that asks meanwhile). `done` runs on the caller's thread when the
    // token is cached, else on the exchange's completion task.
    void oauthToken(std::function<void(Result<std::string>)> done);
    const Account& account() const { return account_; }

protected:
    bool send(const std::string& token, const Notification& n, std::function<void()> then) override;

private:
    void mintOAuth(std::function<void(Result<std::string>)> done);
    void post(const std::string& token, const std::string& body, const std::string& accessToken,
              std::function<void()> then);

    const Account account_;
    const Endpoints endpoints_;
    CachedToken token_;  // guarded by mu_, as below
    bool exchanging_ = false;
    std::deque<std::function<void(Result<std::string>)>> waiting_;
};

// Errors: "fcm: read key: …", "fcm: parse key json: …",
// "fcm: key json missing project_id/private_key/client_email", "fcm: parse private key: …".
Result<std::shared_ptr<Sender>> NewSender(const std::string& keyPath, Endpoints endpoints, SenderDeps deps);

// Reads FCM_KEY_PATH (and FCM_TOKEN_URL, FCM_API_URL) from `env` and builds the sender,
// logging "[fcm] enabled: project=… account=…" or why Android push is off (null).
std::shared_ptr<Sender> Configure(const config::EnvLookup& env, SenderDeps deps);

}  // namespace qv::push::fcm
