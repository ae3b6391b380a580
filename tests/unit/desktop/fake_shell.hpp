// A window shell that records what the desktop asks of it: emitted events, notifications,
// focused windows, opened addresses. Refuses notifications as the real one does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/window_shell.hpp"

namespace qv::desktop::testing {

class FakeShell final : public WindowShell {
public:
    struct Emitted {
        std::string event;
        std::string argument;  // JSON text
    };

    void registerService(Service s) override {
        std::lock_guard lk(mu_);
        services.push_back(std::move(s));
    }
    Status createWindow(const WindowOptions& o) override {
        std::lock_guard lk(mu_);
        windows.push_back(o);
        return Status::Ok();
    }
    Status run() override { return Status::Ok(); }
    void quit() override {}
    void emit(std::string_view event, std::string arg) override {
        std::lock_guard lk(mu_);
        emitted.push_back({std::string(event), std::move(arg)});
    }
    Status notify(const Notification& n) override {
        if (n.id.empty()) return Error("notification id is empty");
        if (n.title.empty()) return Error("notification title is empty");
        std::lock_guard lk(mu_);
        notified.push_back(n);
        return Status::Ok();
    }
    void onNotificationResponse(std::function<void(const NotificationResponse&)> h) override { handler = std::move(h); }
    bool focusWindow(std::string_view name) override {
        std::lock_guard lk(mu_);
        focused.emplace_back(name);
        for (const auto& w : windows)
            if (w.name == name) return true;
        return false;
    }
    void openURL(std::string_view url) override {
        std::lock_guard lk(mu_);
        opened.emplace_back(url);
    }
    std::string_view shortName() const override { return "fake"; }

    // What a click on a notification would deliver.
    void respond(const NotificationResponse& r) {
        if (handler) handler(r);
    }

    std::mutex mu_;
    std::vector<Service> services;
    std::vector<WindowOptions> windows;
    std::vector<Emitted> emitted;
    std::vector<Notification> notified;
    std::vector<std::string> focused;
    std::vector<std::string> opened;
    std::function<void(const NotificationResponse&)> handler;
};

}  // namespace qv::desktop::testing
