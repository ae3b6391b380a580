// A window shell that records what the desktop asks of it: emitted events, notifications,
// focused windows, opened addresses, windows with their titles, loads and closes. Refuses
// notifications as the real one does. userCloses() stands for the user closing a window.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window/window_shell.hpp"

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
        visible[o.name] = true;
        titles[o.name] = o.title;
        return Status::Ok();
    }
    Status run() override {
        if (whileRunning) whileRunning();  // what happens while the loop would run
        return Status::Ok();
    }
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
    bool windowVisible(std::string_view name) override {
        std::lock_guard lk(mu_);
        auto it = visible.find(std::string(name));
        return it != visible.end() && it->second;
    }
    void setWindowTitle(std::string_view name, std::string title) override {
        std::lock_guard lk(mu_);
        titles[std::string(name)] = std::move(title);
    }
    void loadInWindow(std::string_view name, std::string path) override {
        std::lock_guard lk(mu_);
        loads.emplace_back(std::string(name), std::move(path));
    }
    void closeWindow(std::string_view name) override {
        std::lock_guard lk(mu_);
        closed.emplace_back(name);
        visible[std::string(name)] = false;
    }
    void onFilesDropped(std::function<void(const FilesDropped&)> h) override { dropHandler = std::move(h); }
    std::string_view shortName() const override { return "fake"; }

    // Suite windows: page loads and the single-instance lock.
    void onRuntimeReady(std::function<void(const std::string&)> h) override {
        std::lock_guard lk(mu_);
        readyHandler = std::move(h);
    }
    Result<bool> holdSingleInstance(const std::string& id, const std::string&, std::function<void()> second) override {
        std::lock_guard lk(mu_);
        lockIds.push_back(id);
        secondLaunch = std::move(second);
        return !lockHeldElsewhere;
    }
    // A page's runtime in that window said it is ready.
    void pageReady(const std::string& window) {
        std::function<void(const std::string&)> h;
        {
            std::lock_guard lk(mu_);
            h = readyHandler;
        }
        if (h) h(window);
    }
    std::function<void(const std::string&)> readyHandler;
    std::vector<std::string> lockIds;
    std::function<void()> secondLaunch;
    bool lockHeldElsewhere = false;  // holdSingleInstance answers false: another process has it
    std::function<void()> whileRunning;

    void userCloses(const std::string& name) {
        std::lock_guard lk(mu_);
        visible[name] = false;
    }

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
    std::map<std::string, bool> visible;
    std::map<std::string, std::string> titles;
    std::vector<std::pair<std::string, std::string>> loads;  // window, path
    std::vector<std::string> closed;
    std::function<void(const FilesDropped&)> dropHandler;

    // Unread badges: focus answered from focusedNow, urgency hints recorded, focusIn() stands
    // for the user bringing the window to the front.
    bool windowFocused(std::string_view) override { return focusedNow.load(); }
    uint64_t nativeWindowId(std::string_view) override { return 4242; }
    void setUrgent(std::string_view name, bool on) override {
        std::lock_guard lk(mu_);
        urgent[std::string(name)] = on;
    }
    void onWindowFocusIn(std::function<void(const std::string&)> h) override { focusHandler = std::move(h); }
    void focusIn(const std::string& name) {
        if (focusHandler) focusHandler(name);
    }
    bool urgentNow(const std::string& name) {
        std::lock_guard lk(mu_);
        return urgent[name];
    }
    std::atomic<bool> focusedNow{false};
    std::map<std::string, bool> urgent;
    std::function<void(const std::string&)> focusHandler;
};

}  // namespace qv::desktop::testing
