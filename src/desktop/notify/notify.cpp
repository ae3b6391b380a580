/*
 * Passes notification requests from C++ callers and page scripts to the window shell, and turns a
 * click on one back into a page event. The constructor hooks onResponse into the shell, and
 * service() wraps the public methods for JSON calls, checking argument types before it forwards
 * them. The link goes out as the notification's url and is read back from the response, so no list
 * of sent notifications is kept here. The viewing id and its time share one mutex, while a
 * separate atomic pointer lets other code reach the instance.
 */
#include "desktop/notify/notify.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop {

NotifyService::NotifyService(WindowShell& shell, const Clock& clock) : shell_(shell), clock_(clock) {
    // The handler holds a bare this, so the service must stay alive for as long as the shell can
    // deliver responses.
    shell_.onNotificationResponse([this](const NotificationResponse& r) { onResponse(r); });
}

bool NotifyService::RequestAuthorization() { return true; }
bool NotifyService::CheckAuthorization() { return true; }

Status NotifyService::NotifyNewMail(const std::string& title, const std::string& body, const std::string& url) {
    // The id follows from the link alone, so two calls with the same url carry the same id; the
    // differing prefixes keep a mail and a chat id apart.
    Status st = shell_.notify({std::string(kNewMailIdPrefix) + url, title, body, url});
    if (!st) log::printf("[desktop] send notification: {}", st.error().message);
    return st;
}

Status NotifyService::NotifyChat(const std::string& title, const std::string& body, const std::string& url) {
    Status st = shell_.notify({std::string(kChatIdPrefix) + url, title, body, url});
    if (!st) log::printf("[desktop] send chat notification: {}", st.error().message);
    return st;
}

void NotifyService::SetChatViewing(int64_t conversationId) {
    std::lock_guard lk(viewingMu_);
    // Id and time change under one lock, so a reader cannot pair a new id with an old time.
    // Repeating the same id restarts its 30 seconds.
    viewingId_ = conversationId;
    viewingAt_ = clock_.now();
}

bool NotifyService::chatViewingActive(int64_t conversationId) const {
    std::lock_guard lk(viewingMu_);
    // The bound is strict: an id declared at 12:00:00 still counts at 12:00:29 but no longer at
    // 12:00:30.
    return conversationId == viewingId_ && clock_.now() - viewingAt_ < kChatViewingFor;
}

void NotifyService::onResponse(const NotificationResponse& r) {
    if (!r.error.empty()) {
        log::printf("[desktop] notification response error: {}", r.error);
        return;
    }
    if (!r.actionId.empty() && r.actionId != "DEFAULT_ACTION" &&
        r.actionId != "com.apple.UNNotificationDefaultActionIdentifier")
        return;
    // The link is quoted into a JSON text for the event. A response without a link still brings
    // the window forward.
    if (!r.url.empty()) shell_.emit(kNotificationClickEvent, json::quoteString(r.url));
    shell_.focusWindow("main");
}

Service NotifyService::service() {
    auto texts = [](const nlohmann::json& a) -> Result<std::array<std::string, 3>> {
        std::array<std::string, 3> out;
        // Elements 0 to 2 are read without a size check, so the array must already hold three.
        // Messages count from 1: a bad a[1] is reported as argument 2.
        for (size_t i = 0; i < 3; ++i) {
            if (!a[i].is_string()) return Error("argument " + std::to_string(i + 1) + " must be a text");
            out[i] = a[i].get<std::string>();
        }
        return out;
    };
    auto status = [](Status st) -> Result<nlohmann::json> {
        if (!st) return st.error();
        return nlohmann::json(nullptr);
    };
    Service s{"NotifyService", {}};
    s.methods.push_back(
        {"RequestAuthorization",
         0,
         [this](const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json(RequestAuthorization()); },
         {}});
    s.methods.push_back(
        {"CheckAuthorization",
         0,
         [this](const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json(CheckAuthorization()); },
         {}});
    // The helpers are captured by value because they are locals of service(), while the stored
    // callbacks outlive that call.
    s.methods.push_back({"NotifyNewMail",
                         3,
                         [this, texts, status](const nlohmann::json& a) -> Result<nlohmann::json> {
                             auto t = texts(a);
                             if (!t) return t.error();
                             return status(NotifyNewMail((*t)[0], (*t)[1], (*t)[2]));
                         },
                         {}});
    s.methods.push_back({"NotifyChat",
                         3,
                         [this, texts, status](const nlohmann::json& a) -> Result<nlohmann::json> {
                             auto t = texts(a);
                             if (!t) return t.error();
                             return status(NotifyChat((*t)[0], (*t)[1], (*t)[2]));
                         },
                         {}});
    s.methods.push_back({"SetChatViewing",
                         1,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             if (!a[0].is_number()) return Error("argument 1 must be a number");
                             // A fractional number is cut toward zero, so 42.9 declares
                             // conversation 42.
                             SetChatViewing(a[0].is_number_integer() ? a[0].get<int64_t>()
                                                                     : static_cast<int64_t>(a[0].get<double>()));
                             return nlohmann::json(nullptr);
                         },
                         {}});
    return s;
}

namespace {
std::atomic<NotifyService*> processNotify{nullptr};
}  // namespace

void SetProcessNotifyService(NotifyService* service) { processNotify.store(service); }
NotifyService* ProcessNotifyService() { return processNotify.load(); }

}  // namespace qv::desktop
