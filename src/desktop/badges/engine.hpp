// The unread-badge engine of a suite window: counts fetched from the instance, counted up by
// live events, a new-mail notification, and the chat window's flash state.
// Threads: HandleSSE runs on the event-stream client's thread, startBadgeEngine on the window
// shell's thread; the engine's loop runs on a thread of its own. Stop waits for that thread
// (at most one counts request, 10 s). The hooks and the presenter are set before the first
// Start and never changed while the loop runs; events before the first Start are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "desktop/data/suite.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::desktop {
class WindowShell;
namespace hosted {
class Handler;
}
}  // namespace qv::desktop

namespace qv::desktop::badges {

// Shows the count. Linux draws no badge: both presenters do nothing.
class Presenter {
public:
    virtual ~Presenter() = default;
    virtual Status Set(int64_t count) = 0;
};

class NoopPresenter final : public Presenter {
public:
    Status Set(int64_t) override { return Status::Ok(); }
};

// A presenter that says why it does nothing; text() is "noop(<reason>)".
class noopPresenter final : public Presenter {
public:
    explicit noopPresenter(std::string reason) : reason(std::move(reason)) {}
    Status Set(int64_t) override { return Status::Ok(); }
    std::string text() const { return "noop(" + reason + ")"; }
    const std::string reason;
};

// The count (never below 0) and the flash state. OnChange is called after a change, outside
// the lock, with the state after it; set it before the tracker is shared. Thread-safe.
class Tracker {
public:
    std::function<void(int64_t count, bool flashOn)> OnChange;

    // True when the count changed.
    bool Set(int64_t n);
    bool Increment(int64_t d);
    // True when the flash state was off and is now on.
    bool Flash();
    // Turns the flash state off (the window was looked at).
    void Focus();
    std::pair<int64_t, bool> snapshot() const;

private:
    mutable std::mutex mu_;  // guards count_ and flashOn_
    int64_t count_ = 0;
    bool flashOn_ = false;
};

// The loop's time: the clock its interval runs on, and the wait on the engine's signals. The
// default waits real time; a test's fake wait wakes the condition when its clock moves.
struct Timing {
    const Clock* clock = nullptr;  // the system clock when null
    // Returns once ready() holds or the clock has reached the deadline (spurious returns are
    // fine: the loop asks again). Called with lk held on the engine's lock.
    std::function<void(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
                       const std::function<bool()>& ready)>
        wait;
};

inline constexpr std::chrono::seconds kCalendarInterval{60};
inline constexpr std::chrono::seconds kDefaultInterval{300};
inline constexpr std::chrono::seconds kCountsTimeout{10};
inline constexpr std::chrono::seconds kNotificationsCacheFor{300};

class Engine {
public:
    explicit Engine(std::string appSlug, Timing timing = {});
    ~Engine();  // Stop
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::string AppSlug;
    std::function<std::string()> Token;  // the session token; empty: none
    std::string BaseURL;                 // the instance, without a trailing "/"
    std::string CoreToken;               // X-Core-Token; empty for a remote instance
    std::shared_ptr<badges::Presenter> Presenter;
    std::shared_ptr<badges::Tracker> Tracker;
    std::function<void(bool on)> Flash;
    std::function<bool()> Focused;
    std::function<void(const std::string& title, const std::string& body, const std::string& link)> NotifyMail;
    std::function<std::string()> Email;
    std::function<bool()> NotificationsEnabled;

    // Fills the missing NotificationsEnabled and Tracker, then starts the loop (one refresh at
    // once, then every 60 s for "calendar", 300 s otherwise); when it runs, posts a wake-up.
    void Start();
    // Ends the loop and waits for it; a second Stop does nothing.
    void Stop();
    // A wake-up: at most one is held while the loop is busy; none before the first Start.
    void TriggerRefresh();
    // One GET of /api/counts (10 s) into the tracker. Failures are logged and change nothing.
    void Refresh();
    // A live event of the suite window's event stream (payload: the parsed event data).
    void HandleSSE(std::string_view eventType, const nlohmann::json& payload);

    // Whether new-mail notifications are wanted: the account's notifications_enabled from
    // /api/settings, cached per slug for the process for 300 s (a failed fetch caches true).
    bool fetchNotificationsEnabled();
    bool eventIsForUser(const nlohmann::json& payload) const;
    void toastNewMail(const nlohmann::json& payload);

private:
    friend void startBadgeEngine(const std::shared_ptr<Engine>&, suite::App, WindowShell*, hosted::Handler&);

    void loop(std::stop_token st);
    void chatFlashRule(const nlohmann::json& payload);
    std::string email() const;
    const Clock& clock() const;

    Timing timing_;
    std::atomic<bool> started_{false};  // hooks and tracker are in place: events count
    std::mutex mu_;                     // guards the two signals and the loop thread
    std::condition_variable cv_;
    bool haveSlot_ = false;  // the wake-up slot exists (after the first start)
    bool wakePending_ = false;
    bool stopped_ = true;  // the stop signal of the current loop is closed
    bool running_ = false;
    bool hooked_ = false;  // startBadgeEngine installed the hooks
    std::jthread thread_;
};

// Empties the process's notifications cache (a fresh process, as tests need).
void clearNotificationsCache();

// Called once by the runner; the proxy outlives the engine.
std::shared_ptr<Engine> newBadgeEngine(suite::App app, hosted::Handler& proxy);
// At every runtime-ready event of the window "main": installs the hooks on the first call, then
// starts the engine (later calls only cause an immediate refresh). Null engine or shell: nothing.
// The shell and the proxy outlive the engine.
void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app, WindowShell* shell,
                      hosted::Handler& proxy);

}  // namespace qv::desktop::badges
