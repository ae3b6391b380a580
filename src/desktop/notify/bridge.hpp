// The event bridge of the single-process desktop (sseBridge): the event hub's observer. For
// every live event of every account it raises a system notification when the event announces
// unread mail or a chat message the account wants to hear about, then emits the event to the
// pages as "qv:sse:<type>" with the JSON text of {"email":…,"data":…}.
//
// Installed with SetTap before the window exists; until attach() it drops every event.
// Event runs on the broadcasting thread and never waits for the main loop or the notification
// server (the shell queues both); the settings lookups are its only blocking work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "desktop/notify/notify.hpp"
#include "desktop/window/window_shell.hpp"
#include "events/hub.hpp"
#include "util/result.hpp"

namespace qv::desktop {

inline constexpr std::string_view kSSEEventPrefix = "qv:sse:";

// The account settings the notification rules read. A failed lookup counts as enabled, and
// for chat as scope "all".
struct NotifySettings {
    std::function<std::pair<bool, Status>(std::string_view email)> notificationsEnabled;
    std::function<bool(std::string_view email, std::string_view kind)> chatNotifiesKind;
};

// A number from a payload value: integers as they are, doubles truncated toward zero, a
// decimal text parsed as a 64-bit integer; anything else (and a text that does not parse) 0.
int64_t qvSSEInt(const nlohmann::json& v);

// "/mailbox/<address as a query component>/inbox/<id>".
std::string newMailLink(std::string_view email, int64_t id);
// "/chat?conv=<id>" with "&thread=<root>" when root > 0.
std::string chatLink(int64_t conversationId, int64_t threadRoot);

class SseBridge final : public events::Tap {
public:
    explicit SseBridge(NotifySettings settings);
    // Hands over the window shell and the NotifyService (may be null: notifications are then
    // logged as unavailable). Both are read atomically by broadcasting threads and must
    // outlive every later Event call (detach() first).
    void attach(WindowShell* shell, NotifyService* notify);
    void detach();

    void Event(std::string_view email, std::string_view type, const nlohmann::json& data) override;

private:
    struct Target {
        WindowShell* shell;
        NotifyService* notify;
    };
    void newMailRule(const Target& t, std::string_view email, const nlohmann::json& data);
    void chatRule(const Target& t, std::string_view email, const nlohmann::json& data);

    NotifySettings settings_;
    std::atomic<std::shared_ptr<const Target>> target_;
};

}  // namespace qv::desktop
