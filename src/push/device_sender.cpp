/*
 * Sends one notification to each of an account's devices in turn and keeps the back-off times of
 * tokens. The token list is loaded once into a shared Walk, and step() moves through it, resumed
 * by the callback of each finished request, so a walk has at most one request in flight. Back-off
 * entries are shared between walks and guarded by the mutex.
 */
#include "push/device_sender.hpp"

#include "util/log.hpp"

namespace qv::push {

struct DeviceSender::Walk {
    std::string account;
    Notification n;
    std::optional<std::string> chatKind;  // set for chat: the scope rule applies
    std::vector<std::string> tokens;
    size_t next = 0;
};

void DeviceSender::NotifyNewMail(std::string_view account, std::string_view body, std::string_view title,
                                 int64_t messageID) {
    sendToUser(account, newMailNotification(account, body, title, messageID), std::nullopt);
}

void DeviceSender::NotifyChat(std::string_view recipient, std::string_view authorName,
                              std::string_view conversationName, std::string_view preview, int64_t conversationID,
                              int64_t threadRootID, std::string_view kind) {
    sendToUser(recipient, chatNotification(authorName, conversationName, preview, conversationID, threadRootID, kind),
               std::string(kind));
}

void DeviceSender::sendToUser(std::string_view account, Notification n, std::optional<std::string> chatKind) {
    if (!store_) return;
    auto tokens = store_->PushTokensFor(account);
    if (!tokens) {
        log::printf("[{}] list devices for {}: {}", tag_, account, tokens.error().message);
        return;
    }
    auto walk =
        std::make_shared<Walk>(Walk{std::string(account), std::move(n), std::move(chatKind), std::move(*tokens), 0});
    step(std::move(walk));
}

void DeviceSender::step(std::shared_ptr<Walk> walk) {
    while (walk->next < walk->tokens.size()) {
        // The index moves on before sending, so the callback continues with the next token even if
        // it fires early.
        const std::string& token = walk->tokens[walk->next++];
        if (walk->chatKind) {
            // The device's own scope comes first and the account's fills in when it is empty. A
            // resulting "dm" skips other kinds of chat; mail has no kind and bypasses the rule.
            std::string scope = store_->ChatScopeFor(token);
            if (scope.empty()) scope = store_->AccountChatScope(walk->account);
            if (scope == "dm" && *walk->chatKind != "dm") continue;
        }
        auto self = shared_from_this();
        // True hands the rest of the walk to the callback, which keeps sender and walk alive;
        // false goes straight on to the next token.
        if (send(token, walk->n, [self, walk] { self->step(walk); })) return;
    }
}

bool DeviceSender::backedOff(const std::string& token) {
    std::lock_guard lk(mu_);
    auto it = backOff_.find(token);
    // An expired entry stays in the map but no longer blocks; clearBackOff() removes it.
    return it != backOff_.end() && it->second > now();
}

void DeviceSender::clearBackOff(const std::string& token) {
    std::lock_guard lk(mu_);
    backOff_.erase(token);
}

void DeviceSender::backOff(const std::string& token) {
    std::lock_guard lk(mu_);
    // A repeated back-off restarts the period from now rather than adding to it.
    backOff_[token] = now() + kBackOff;
}

void DeviceSender::prune(const std::string& token) {
    if (Status st = store_->DeletePushToken(token); !st)
        log::printf("[{}] prune unregistered token: {}", tag_, st.error().message);
    else log::printf("[{}] pruned unregistered token {}", tag_, shortToken(token));
}

}  // namespace qv::push
