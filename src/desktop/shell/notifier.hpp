// System notifications over D-Bus (org.freedesktop.Notifications), main thread only. One
// server id is kept per text id so that a second notification replaces the first; clicks
// arrive as ActionInvoked and are handed over with the notification's link.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "desktop/window/window_shell.hpp"

namespace qv::desktop::shell {

class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Sends asynchronously; the outcome is only logged.
    void send(const Notification& n, const std::string& appName);
    void setHandler(std::function<void(const NotificationResponse&)> h) { handler_ = std::move(h); }

private:
    static void onSent(GObject* src, GAsyncResult* res, gpointer data);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* params, gpointer self);

    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::map<std::string, uint32_t> serverIds_;  // text id -> the server's id
    std::map<uint32_t, std::string> links_;      // the server's id -> link
    std::function<void(const NotificationResponse&)> handler_;
};

}  // namespace qv::desktop::shell
