// NotifyService: the page-script service around the shell's system notifications. It shows
// new-mail and chat notifications for the event bridge and for page scripts, keeps the chat
// conversation the user is looking at, and turns a click on a notification into focus of the
// main window and the page event "quorvane:notification-click" with the link.
//
// Thread-safe: every method may be called from any thread; the chat-viewing record has its
// own lock. The shell must outlive the service.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::desktop {

inline constexpr std::string_view kNewMailIdPrefix = "quorvane-newmail-";
inline constexpr std::string_view kChatIdPrefix = "quorvane-chat-";
inline constexpr std::string_view kNotificationClickEvent = "quorvane:notification-click";
inline constexpr std::chrono::seconds kChatViewingFor{30};

class NotifyService {
public:
    // Registers the click handler with the shell's notification responses.
    NotifyService(WindowShell& shell, const Clock& clock);

    // Linux grants without asking: both answer true.
    bool RequestAuthorization();
    bool CheckAuthorization();
    // Id "quorvane-newmail-" + url (or "quorvane-chat-" + url); a refusal is logged and returned.
    Status NotifyNewMail(const std::string& title, const std::string& body, const std::string& url);
    Status NotifyChat(const std::string& title, const std::string& body, const std::string& url);
    void SetChatViewing(int64_t conversationId);
    // The id was declared less than 30 s ago (and no other id since).
    bool chatViewingActive(int64_t conversationId) const;

    // The click handler: default action ("", "DEFAULT_ACTION" or the other platform's name)
    // emits the link (when there is one) and focuses "main"; other actions do nothing.
    void onResponse(const NotificationResponse& r);

    // The page-script service "NotifyService" with its five methods.
    Service service();

private:
    WindowShell& shell_;
    const Clock& clock_;
    mutable std::mutex viewingMu_;  // guards viewingId_ and viewingAt_
    int64_t viewingId_ = 0;
    Time viewingAt_{};
};

// The process's NotifyService, for code that has no window of its own to reach it (a suite
// window's badge engine). Set once the service exists, cleared before it goes; null when none.
// Atomic: any thread may read it at any time.
void SetProcessNotifyService(NotifyService* service);
NotifyService* ProcessNotifyService();

}  // namespace qv::desktop
