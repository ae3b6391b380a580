#include "desktop/badges/engine.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "desktop/hosted/handler.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/notify/notify.hpp"
#include "desktop/window/window_shell.hpp"
#include "net/exchange.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::desktop::badges {
namespace {

constexpr size_t kReplyCap = 64 * 1024;
constexpr std::string_view kMainWindow = "main";

bool equalFold(std::string_view a, std::string_view b) { return text::toLower(a) == text::toLower(b); }

// A member as text; anything else (or none) is empty.
std::string textMember(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) return false;
    auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A JSON number as an integer, fractions cut off; anything else 0.
int64_t intMember(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(name);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return 0;
}

// The request headers of both reads from the instance.
std::vector<std::string> instanceHeaders(const std::string& token, const std::string& coreToken) {
    std::vector<std::string> h{"Cookie: authToken=" + token};
    if (!coreToken.empty()) h.push_back(std::string(localcore::kTokenHeader) + ": " + coreToken);
    return h;
}

void realWait(const Clock& clock, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
              const std::function<bool()>& ready) {
    const auto left = deadline - clock.now();
    if (left > Time::duration::zero()) cv.wait_for(lk, left, ready);
}

struct NotifCacheEntry {
    bool val = true;
    Time fetched;
};
std::mutex notifCacheMu;  // guards notifCache
std::map<std::string, NotifCacheEntry> notifCache;

}  // namespace

// --- Tracker ---

bool Tracker::Set(int64_t n) {
    if (n < 0) n = 0;
    bool changed;
    bool flash;
    {
        std::lock_guard lk(mu_);
        changed = n != count_;
        count_ = n;
        flash = flashOn_;
    }
    if (changed && OnChange) OnChange(n, flash);
    return changed;
}

bool Tracker::Increment(int64_t d) {
    bool changed;
    int64_t now;
    bool flash;
    {
        std::lock_guard lk(mu_);
        int64_t next = count_ + d;
        if (next < 0) next = 0;
        changed = next != count_;
        count_ = now = next;
        flash = flashOn_;
    }
    if (changed && OnChange) OnChange(now, flash);
    return changed;
}

bool Tracker::Flash() {
    {
        std::lock_guard lk(mu_);
        if (flashOn_) return false;
        flashOn_ = true;
    }
    if (OnChange) {
        auto [count, flash] = snapshot();
        OnChange(count, flash);
    }
    return true;
}

void Tracker::Focus() {
    {
        std::lock_guard lk(mu_);
        if (!flashOn_) return;
        flashOn_ = false;
    }
    if (OnChange) {
        auto [count, flash] = snapshot();
        OnChange(count, flash);
    }
}

std::pair<int64_t, bool> Tracker::snapshot() const {
    std::lock_guard lk(mu_);
    return {count_, flashOn_};
}

// --- Engine ---

Engine::Engine(std::string appSlug, Timing timing) : AppSlug(std::move(appSlug)), timing_(std::move(timing)) {}

Engine::~Engine() { Stop(); }

const Clock& Engine::clock() const { return timing_.clock ? *timing_.clock : SystemClock::instance(); }

std::string Engine::email() const { return Email ? Email() : std::string(); }

void Engine::Start() {
    if (!NotificationsEnabled) NotificationsEnabled = [this] { return fetchNotificationsEnabled(); };
    if (!Tracker) {
        auto t = std::make_shared<badges::Tracker>();
        t->OnChange = [this](int64_t count, bool flashOn) {
            if (Presenter)
                if (Status st = Presenter->Set(count); !st)
                    log::printf("[badges:{}] set {}: {}", AppSlug, count, st.error().message);
            if (Flash) Flash(flashOn && AppSlug == "chat");
        };
        Tracker = std::move(t);
    }
    started_.store(true, std::memory_order_release);

    std::jthread finished;  // a loop that was stopped, joined outside the lock
    {
        std::lock_guard lk(mu_);
        if (thread_.joinable() && !stopped_) {
            wakePending_ = true;
            cv_.notify_all();
            return;
        }
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
    std::lock_guard lk(mu_);
    haveSlot_ = true;
    wakePending_ = false;
    stopped_ = false;
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void Engine::Stop() {
    std::jthread t;
    {
        std::lock_guard lk(mu_);
        if (!stopped_) {
            stopped_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

void Engine::TriggerRefresh() {
    std::lock_guard lk(mu_);
    if (!haveSlot_ || wakePending_) return;
    wakePending_ = true;
    cv_.notify_all();
}

void Engine::loop(std::stop_token) {
    Refresh();
    const std::chrono::seconds interval = AppSlug == "calendar" ? kCalendarInterval : kDefaultInterval;
    Time next = clock().now() + interval;
    std::unique_lock lk(mu_);
    const std::function<bool()> ready = [this] { return stopped_ || wakePending_; };
    for (;;) {
        while (!ready() && clock().now() < next) {
            if (timing_.wait) timing_.wait(lk, cv_, next, ready);
            else realWait(clock(), lk, cv_, next, ready);
        }
        if (stopped_) return;
        if (wakePending_) {
            wakePending_ = false;
        } else {
            // An interval tick; ticks missed while a refresh ran are dropped, not caught up.
            const Time now = clock().now();
            while (next <= now) next += interval;
        }
        lk.unlock();
        Refresh();
        lk.lock();
    }
}

void Engine::Refresh() {
    const std::string token = Token ? Token() : std::string();
    if (token.empty()) {
        log::printf("[badges:{}] refresh skipped: no session token", AppSlug);
        return;
    }
    net::Exchange ex;
    ex.url = BaseURL + "/api/counts";
    ex.headers = instanceHeaders(token, CoreToken);
    ex.timeout = kCountsTimeout;
    ex.replyCap = kReplyCap;
    auto reply = net::perform(ex);
    if (!reply) {
        log::printf("[badges:{}] counts fetch: {}", AppSlug, reply.error().message);
        return;
    }
    if (reply->status != 200) {
        log::printf("[badges:{}] counts status {}", AppSlug, reply->status);
        return;
    }
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object()) return;
    // The members decode as integers or not at all (null keeps 0).
    for (const char* m : {"mail_unread", "chat_unread", "cal_today"}) {
        auto it = body.find(m);
        if (it != body.end() && !it->is_null() && !it->is_number_integer()) return;
    }
    const char* member = AppSlug == "mail"       ? "mail_unread"
                         : AppSlug == "chat"     ? "chat_unread"
                         : AppSlug == "calendar" ? "cal_today"
                                                 : nullptr;
    if (!member || !Tracker) return;
    const int64_t count = intMember(body, member);
    if (Tracker->Set(count) || count != 0) log::printf("[badges:{}] count={}", AppSlug, count);
}

void Engine::HandleSSE(std::string_view eventType, const nlohmann::json& payload) {
    if (!started_.load(std::memory_order_acquire) || !Tracker) return;
    if (eventType == "connected") {
        TriggerRefresh();
    } else if (eventType == "labels_changed") {
        if (equalFold(textMember(payload, "email"), email())) TriggerRefresh();
    } else if (eventType == "new_message" && AppSlug == "mail") {
        if (!eventIsForUser(payload) || isTrue(payload, "isSpam")) return;
        Tracker->Increment(1);
        toastNewMail(payload);
    } else if (eventType.substr(0, 5) == "chat_" && AppSlug == "chat") {
        TriggerRefresh();
        if (eventType == "chat_message") chatFlashRule(payload);
    } else if (eventType == "calendar_event_changed" && AppSlug == "calendar") {
        TriggerRefresh();
    }
}

void Engine::chatFlashRule(const nlohmann::json& payload) {
    const nlohmann::json empty;
    const nlohmann::json& message = payload.is_object() && payload.contains("message") ? payload["message"] : empty;
    const std::string sender = textMember(message, "sender_email");
    if (!sender.empty() && equalFold(sender, email())) {
        log::printf("[badges:chat] chat_message: OWN send (from {}) — no flash", sender);
        return;
    }
    if (Focused && !Focused()) {
        log::write("[badges:chat] chat_message: unfocused → FLASH");
        Tracker->Flash();
        return;
    }
    log::write("[badges:chat] chat_message: window focused — no flash");
}

bool Engine::eventIsForUser(const nlohmann::json& payload) const {
    const std::string addr = textMember(payload, "email");
    if (text::trimSpace(addr).empty()) return true;
    if (Email) {
        const std::string mine = text::trimSpace(Email());
        if (!mine.empty()) return equalFold(addr, mine);
    }
    return true;
}

void Engine::toastNewMail(const nlohmann::json& payload) {
    if (!NotifyMail) return;
    if (isTrue(payload, "isRead")) return;
    if (NotificationsEnabled && !NotificationsEnabled()) return;
    const std::string fromName = textMember(payload, "fromName");
    const std::string from = textMember(payload, "from");
    std::string title = !fromName.empty() && !from.empty() ? fromName + " (" + from + ")"
                        : !fromName.empty()                ? fromName
                                                           : from;
    if (title.empty()) title = "New message";
    std::string body = textMember(payload, "subject");
    if (body.empty()) body = "(no subject)";
    const int64_t id = intMember(payload, "id");
    const std::string account = email();
    if (account.empty()) return;
    NotifyMail(title, body, "/mailbox/" + account + "/inbox/" + std::to_string(id));
}

bool Engine::fetchNotificationsEnabled() {
    const std::string token = Token ? Token() : std::string();
    if (token.empty()) return true;
    {
        std::lock_guard lk(notifCacheMu);
        auto it = notifCache.find(AppSlug);
        if (it != notifCache.end() && clock().now() - it->second.fetched < kNotificationsCacheFor)
            return it->second.val;
    }
    net::Exchange ex;
    ex.url = BaseURL + "/api/settings";
    ex.headers = instanceHeaders(token, CoreToken);
    ex.timeout = kCountsTimeout;
    ex.replyCap = kReplyCap;
    bool enabled = true;
    if (auto reply = net::perform(ex); reply && reply->status == 200) {
        auto v = nlohmann::json::parse(reply->body, nullptr, false);
        if (v.is_object()) {
            auto it = v.find("notifications_enabled");
            if (it != v.end() && it->is_boolean() && !it->get<bool>()) enabled = false;
        }
    }
    std::lock_guard lk(notifCacheMu);
    notifCache[AppSlug] = {enabled, clock().now()};
    return enabled;
}

void clearNotificationsCache() {
    std::lock_guard lk(notifCacheMu);
    notifCache.clear();
}

// --- construction and the window's hooks ---

std::shared_ptr<Engine> newBadgeEngine(suite::App app, hosted::Handler& proxy) {
    auto e = std::make_shared<Engine>(std::string(suite::identity(app).Slug));
    e->BaseURL = proxy.BaseURL();
    e->Token = [&proxy] { return proxy.Token(); };
    // Only the local core itself gets its token: the address must be exactly its loopback port.
    if (auto info = localcore::LoadInfo(); info && *info) e->CoreToken = hosted::CoreTokenFor(e->BaseURL, **info);
    return e;
}

void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app, WindowShell* shell,
                      hosted::Handler& proxy) {
    if (!engine || !shell) return;
    if (!engine->hooked_) {
        engine->hooked_ = true;
        const std::string slug(suite::identity(app).Slug);
        if (slug == "calendar" || slug == "chat" || slug == "mail")
            engine->Presenter = std::make_shared<noopPresenter>("no badge presenter on this platform");
        else engine->Presenter = std::make_shared<NoopPresenter>();
        // Linux has no taskbar flash: the urgency hint asks the window manager for attention.
        engine->Flash = [shell, slug](bool on) {
            if (on)
                log::printf("[suite:{}] FlashWindowEx(true) ok (hwnd={})", slug, shell->nativeWindowId(kMainWindow));
            shell->setUrgent(kMainWindow, on);
        };
        engine->Focused = [shell, slug] {
            const bool focused = shell->windowFocused(kMainWindow);
            log::printf("[suite:{}] IsFocused() = {}", slug, focused);
            return focused;
        };
        engine->Email = [&proxy] {
            auto s = proxy.Session();
            return s ? s->email : std::string();
        };
        engine->NotifyMail = [slug](const std::string& title, const std::string& body, const std::string& link) {
            NotifyService* notify = ProcessNotifyService();
            if (!notify) return;
            if (Status st = notify->NotifyNewMail(title, body, link); !st)
                log::printf("[suite:{}] toast: {}", slug, st.error().message);
        };
        // Looking at the window clears its flash; counts may have moved while it was away.
        std::weak_ptr<Engine> weak = engine;
        shell->onWindowFocusIn([weak, slug](const std::string& window) {
            if (window != kMainWindow) return;
            auto e = weak.lock();
            if (!e || !e->started_.load(std::memory_order_acquire)) return;
            log::printf("[suite:{}] focus event + foreground → clear flash, refresh", slug);
            e->Tracker->Focus();
            e->TriggerRefresh();
        });
    }
    engine->Start();
}

}  // namespace qv::desktop::badges
