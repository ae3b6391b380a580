/*
 * Supplies push senders that stay off, and the test for complete mail-server settings. Both
 * factories build the same class, differing only in log tag, key variable and closing note.
 */
#include "app/services.hpp"

#include "util/log.hpp"

namespace qv::app {

namespace {

// A platform whose sender is not part of this build: push stays off, saying why.
class AbsentPushSender final : public PushSender {
public:
    AbsentPushSender(config::EnvLookup env, std::string_view tag, std::string_view keyVar, std::string_view offNote)
        : env_(std::move(env)), tag_(tag), keyVar_(keyVar), offNote_(offNote) {}

    bool Configure() override {
        if (config::getEnv(env_, keyVar_, "").empty()) {
            log::printf("{} disabled: no {} configured", tag_, keyVar_);
        } else {
            log::printf("{} disabled: sender not built into this server ({})", tag_, offNote_);
        }
        // False on both branches: setting a key changes the logged reason but does not turn push
        // on.
        return false;
    }
    void SetDeviceStore() override {}

private:
    config::EnvLookup env_;
    // Owned copies, because the constructor receives views that need not outlive the call.
    std::string tag_, keyVar_, offNote_;
};

}  // namespace

std::unique_ptr<PushSender> disabledIOSSender(config::EnvLookup env) {
    return std::make_unique<AbsentPushSender>(std::move(env), "[apns]", "APNS_KEY_PATH", "push will not be sent");
}

std::unique_ptr<PushSender> disabledAndroidSender(config::EnvLookup env) {
    return std::make_unique<AbsentPushSender>(std::move(env), "[fcm]", "FCM_KEY_PATH", "android push will not be sent");
}

bool IsConfigured(const config::MailServerSettings& s) {
    return !s.IMAPHost.empty() && !s.SMTPHost.empty() && s.IMAPPort > 0 && s.SMTPPort > 0;
}

}  // namespace qv::app
