/*
 * Turns server-sent mail and chat events into desktop notifications and forwards them to the page.
 * An event passes through Event, which reads the current target once, encodes the payload, runs
 * the rule for new mail or a chat message, then emits to the shell whatever the rule decided. The
 * rules read the payload leniently, so a missing or mistyped field becomes an empty text, false or
 * 0 and a fallback wording takes its place. Nothing happens until attach has been given a shell,
 * or after detach.
 */
#include "desktop/notify/bridge.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::desktop {

namespace {

// A text in double quotes with quotes, backslashes and control characters escaped, for log
// lines that carry outside texts.
std::string logQuoted(std::string_view s) {
    std::string out = "\"";
    // The byte must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // pass the control character test below and index kHex out of range.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // High half first, then low: byte 0x1b becomes \x1b.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The member as a text when it is one, else empty.
std::string text(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const nlohmann::json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into obj, or to one shared null, so lookups can be chained without checks;
// obj must outlive the result.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key) {
    static const nlohmann::json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

// Errs towards notifying: without a settings callback, or when the lookup fails, the answer is
// true.
bool notificationsOn(const NotifySettings& s, std::string_view email) {
    if (!s.notificationsEnabled) return true;
    auto [enabled, st] = s.notificationsEnabled(email);
    return !st.ok() || enabled;
}

}  // namespace

int64_t qvSSEInt(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_float()) {
        // Drops the fraction towards zero, so 3.9 gives 3 and -3.9 gives -3. The bounds below sit
        // just inside the int64_t range, because converting a double outside it is undefined.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
        return static_cast<int64_t>(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        int64_t out = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be a number: "12" gives 12, while "12a", an empty text or an
        // overflowing one gives 0.
        if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
        return out;
    }
    return 0;
}

std::string newMailLink(std::string_view email, int64_t id) {
    return "/mailbox/" + text::queryEscape(email) + "/inbox/" + std::to_string(id);
}

// A threadRoot of 0 or less means no thread: (7, 0) gives /chat?conv=7 and (7, 42) gives
// /chat?conv=7&thread=42.
std::string chatLink(int64_t conversationId, int64_t threadRoot) {
    std::string link = "/chat?conv=" + std::to_string(conversationId);
    if (threadRoot > 0) link += "&thread=" + std::to_string(threadRoot);
    return link;
}

SseBridge::SseBridge(NotifySettings settings) : settings_(std::move(settings)) {}

void SseBridge::attach(WindowShell* shell, NotifyService* notify) {
    // Both pointers are swapped as one object, so an event never pairs the shell of one attachment
    // with the notifier of another. A null shell detaches, whatever notify is.
    target_.store(shell ? std::make_shared<const Target>(Target{shell, notify}) : nullptr);
}

void SseBridge::detach() { target_.store(nullptr); }

void SseBridge::Event(std::string_view email, std::string_view type, const nlohmann::json& data) {
    const std::shared_ptr<const Target> t = target_.load();
    if (!t) return;
    std::string encoded;
    // Encoding comes before the rules, so a payload that cannot be encoded causes neither a
    // notification nor a page event.
    try {
        nlohmann::ordered_json wrapped;
        wrapped["email"] = std::string(email);
        wrapped["data"] = data;
        encoded = json::encode(wrapped, {.trailingNewline = false});
    } catch (const std::exception& e) {  // invalid UTF-8 in a payload text
        log::printf("[desktop] sse bridge marshal {}: {}", type, e.what());
        return;
    }
    if (type == "new_message") newMailRule(*t, email, data);
    else if (type == "chat_message") chatRule(*t, email, data);
    // The encoded object is quoted once more, so the payload is a JSON string whose content is
    // itself JSON.
    t->shell->emit(std::string(kSSEEventPrefix) + std::string(type), json::quoteString(encoded));
}

void SseBridge::newMailRule(const Target& t, std::string_view email, const nlohmann::json& data) {
    if (!data.is_object()) return;
    if (isTrue(data, "isSpam") || isTrue(data, "isRead")) return;
    if (!notificationsOn(settings_, email)) return;
    std::string title = text(data, "fromName");
    if (title.empty()) title = text(data, "from");
    if (title.empty()) title = "New message";
    std::string body = text(data, "subject");
    if (body.empty()) body = "(no subject)";
    const std::string link = newMailLink(email, qvSSEInt(member(data, "id")));
    log::printf("[desktop] notify: new mail for {} from {} subject {} → toast", email, logQuoted(title),
                logQuoted(body));
    // The notifier may be null while a shell is attached; only the notification is dropped, and
    // Event still emits.
    if (!t.notify) {
        log::write("[desktop] notify: no NotifyService available");
        return;
    }
    if (Status st = t.notify->NotifyNewMail(title, body, link); !st)
        log::printf("[desktop] notify: send failed: {}", st.error().message);
}

void SseBridge::chatRule(const Target& t, std::string_view email, const nlohmann::json& data) {
    if (!data.is_object()) return;
    const nlohmann::json& message = member(data, "message");
    const std::string sender = text(message, "sender_email");
    // A message sent from this same address raises no notification.
    if (!sender.empty() && sender == email) return;
    if (!notificationsOn(settings_, email)) return;
    const std::string kind = text(data, "kind");
    if (settings_.chatNotifiesKind && !settings_.chatNotifiesKind(email, kind)) return;
    const int64_t conv = qvSSEInt(member(data, "conversation_id"));
    // No notification for a conversation being viewed. An id that is missing or unreadable arrives
    // as 0 and skips this check.
    if (conv > 0 && t.notify && t.notify->chatViewingActive(conv)) return;
    std::string who = text(data, "sender_name");
    if (who.empty()) {
        const size_t at = sender.find('@');
        if (at != std::string::npos && at > 0) who = sender.substr(0, at);
    }
    if (who.empty()) who = "New chat message";
    std::string place = text(data, "conv_name");
    if (place.empty()) place = "Chat";
    // A direct message is titled by the sender alone, other kinds as "Ana · Team".
    const std::string title = kind == "dm" ? who : who + " · " + place;
    std::string body = text(data, "preview");
    if (body.empty()) body = "(message)";
    const std::string link = chatLink(conv, qvSSEInt(member(message, "thread_root_id")));
    log::printf("[desktop] notify: chat message for {} from {} in {} → toast", email, logQuoted(who), logQuoted(place));
    if (!t.notify) {
        log::write("[desktop] notify: no NotifyService available");
        return;
    }
    if (Status st = t.notify->NotifyChat(title, body, link); !st)
        log::printf("[desktop] notify: send failed: {}", st.error().message);
}

}  // namespace qv::desktop
