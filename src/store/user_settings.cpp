/*
 * Reads and writes the user_settings row of an account, passing the choice-like values through the
 * Normalize functions in both directions. GetUserSettings is the centre: it creates a missing row,
 * and the notification checks and UpdateUserSettingsNotifying build on it. The writers are
 * upserts, so they work whether or not the account has been read before. The upload check works on
 * the canonical list that NormalizeChatUploadTypes produces.
 */
#include "store/user_settings.hpp"

#include <algorithm>
#include <array>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

constexpr std::array<std::string_view, 5> kChatSounds = {"off", "pop", "ping", "ding", "chime"};

bool settingsIsExtensionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The values come from the member initialisers of UserSettings. They are returned for a newly
// created row without reading it back, so they must agree with the column defaults of the schema.
UserSettings settingsDefaults(std::string_view email) {
    UserSettings s;
    s.Email = std::string(email);
    return s;
}

}  // namespace

// The comparison is case-sensitive: "Pop" gives "ping", and so does the empty text a NULL column
// is read as.
std::string NormalizeChatSound(std::string_view sound) {
    for (std::string_view s : kChatSounds) {
        if (s == sound) return std::string(s);
    }
    return "ping";
}

std::string NormalizeChatNotifyScope(std::string_view scope) { return scope == "dm" ? "dm" : "all"; }

std::string NormalizeSort(std::string_view order) { return order == "asc" ? "asc" : "desc"; }

// Splits at commas, spaces and semicolons. " .PDF, jpg;pdf tar.gz" becomes "pdf,jpg": the second
// pdf is a repeat and tar.gz contains a dot. Canonical output passes through unchanged, so
// normalising on both write and read is harmless. A list with no usable entry ends up empty, which
// selects the built-in types and does not forbid uploads.
std::string NormalizeChatUploadTypes(std::string_view list) {
    const std::string all = text::toLower(text::trimSpace(list));
    if (all.empty() || all == "*") return all;
    std::vector<std::string> taken;
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t end = all.find_first_of(", ;", pos);
        const std::string_view raw =
            std::string_view(all).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Steps past the separator, or to the end after the last piece, so the loop always
        // advances. Neighbouring separators produce empty pieces, which are skipped below.
        pos = end == std::string::npos ? all.size() : end + 1;
        std::string piece = text::trimSpace(raw);
        // Only one leading dot is removed; "..pdf" keeps a dot and is dropped by the character
        // check.
        if (!piece.empty() && piece.front() == '.') piece.erase(0, 1);
        if (piece.empty()) continue;
        // A star anywhere overrides the whole list: "pdf,*" returns "*" and discards the pdf
        // already taken.
        if (piece == "*") return "*";
        bool plain = true;
        for (char c : piece) plain = plain && settingsIsExtensionChar(c);
        if (!plain) continue;
        if (std::find(taken.begin(), taken.end(), piece) != taken.end()) continue;
        taken.push_back(std::move(piece));
    }
    return text::join(taken, ",");
}

std::optional<std::vector<std::string>> ChatUploadTypesList(std::string_view setting) {
    if (setting.empty() || setting == "*") return std::nullopt;
    return text::split(setting, ",");
}

// The setting must already be canonical, because its entries are compared as they stand while the
// file's extension is lower-cased. With "*" even a name without an extension passes.
bool ChatUploadAllowed(std::string_view setting, std::string_view fileName) {
    if (setting == "*") return true;
    const std::vector<std::string> allowed = text::split(setting.empty() ? kDefaultChatUploadTypes : setting, ",");
    // Only the text after the last dot counts, so "archive.tar.gz" is checked as "gz". A slash
    // after that dot means it belongs to a directory, as in "v1.2/readme", and the name is refused
    // like one without a dot. "photo." is refused for its empty extension.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || fileName.find('/', dot) != std::string_view::npos) return false;
    const std::string ext = text::toLower(fileName.substr(dot + 1));
    if (ext.empty()) return false;
    return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

Result<UserSettings> GetUserSettings(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow(
        "SELECT email, dark_mode, signature, calendar_new_tab, contacts_new_tab, notifications_enabled, "
        "chat_sound, sort_order, chat_notify_scope, chat_upload_types FROM user_settings WHERE email = ?",
        email);
    if (!row) {
        if (!row.error().is(sql::kNoRows)) return row.error();
        // IGNORE lets two first reads of the same account overlap: the later insert finds the row
        // present and does not fail on the duplicate key.
        auto ins = db.exec("INSERT IGNORE INTO user_settings (email, dark_mode) VALUES (?, TRUE)", email);
        if (!ins) return ins.error();
        return settingsDefaults(email);
    }
    UserSettings s;
    // These columns may be NULL, so they are scanned into optionals and given fallbacks below; a
    // NULL notifications flag counts as on.
    std::optional<std::string> signature, chatSound, scope, uploadTypes;
    std::optional<bool> notifications;
    std::string sortOrder;
    if (Status st = row->scan(s.Email, s.DarkMode, signature, s.CalendarNewTab, s.ContactsNewTab, notifications,
                              chatSound, sortOrder, scope, uploadTypes);
        !st) {
        return st.error();
    }
    s.Signature = signature.value_or("");
    s.NotificationsEnabled = notifications.value_or(true);
    s.ChatSound = NormalizeChatSound(chatSound.value_or(""));
    s.ChatNotifyScope = NormalizeChatNotifyScope(scope.value_or(""));
    s.ChatUploadTypes = NormalizeChatUploadTypes(uploadTypes.value_or(""));
    s.SortOrder = NormalizeSort(sortOrder);
    return s;
}

std::pair<bool, Status> GetUserNotificationsEnabled(sql::Pool& db, std::string_view email) {
    auto s = GetUserSettings(db, email);
    // A caller that ignores the status still treats notifications as enabled when the read fails.
    if (!s) return {true, s.error()};
    return {s->NotificationsEnabled, Status::Ok()};
}

bool ChatNotifiesKind(sql::Pool& db, std::string_view email, std::string_view kind) {
    auto s = GetUserSettings(db, email);
    // The failure test must come first, since there are no settings to look at after a failed
    // read.
    if (!s || s->ChatNotifyScope != "dm") return true;
    return kind == "dm";
}

Status UpdateUserSettingsNotifying(sql::Pool& db, std::string_view email, bool darkMode, std::string_view signature,
                                   bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                                   std::string_view sortOrder) {
    // The statement below also writes chat_sound, so the current sound is fetched first; otherwise
    // saving the other preferences would reset it to "ping".
    std::string sound = "ping";
    if (auto cur = GetUserSettings(db, email)) sound = cur->ChatSound;
    auto res = db.exec(
        "INSERT INTO user_settings (email, dark_mode, signature, calendar_new_tab, contacts_new_tab, "
        "notifications_enabled, chat_sound, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE dark_mode = VALUES(dark_mode), signature = VALUES(signature), "
        "calendar_new_tab = VALUES(calendar_new_tab), contacts_new_tab = VALUES(contacts_new_tab), "
        "notifications_enabled = VALUES(notifications_enabled), chat_sound = VALUES(chat_sound), "
        "sort_order = VALUES(sort_order)",
        email, darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled, NormalizeChatSound(sound),
        NormalizeSort(sortOrder));
    if (!res) return res.error();
    return Status::Ok();
}

Status UpdateUserSettingsChatSound(sql::Pool& db, std::string_view email, std::string_view sound) {
    // TRUE for dark_mode applies only when the row is new. The update part names chat_sound alone,
    // so an account that turned dark mode off keeps that choice.
    auto res = db.exec(
        "INSERT INTO user_settings (email, dark_mode, chat_sound) VALUES (?, TRUE, ?) "
        "ON DUPLICATE KEY UPDATE chat_sound = VALUES(chat_sound)",
        email, NormalizeChatSound(sound));
    if (!res) return res.error();
    return Status::Ok();
}

Status UpdateUserSettingsChatNotifyScope(sql::Pool& db, std::string_view email, std::string_view scope) {
    // The account's scope is stored as "dm" or "all", unlike a device's scope in push_devices,
    // where NULL stands for anything but "dm".
    auto res = db.exec(
        "INSERT INTO user_settings (email, dark_mode, chat_notify_scope) VALUES (?, TRUE, ?) "
        "ON DUPLICATE KEY UPDATE chat_notify_scope = VALUES(chat_notify_scope)",
        email, NormalizeChatNotifyScope(scope));
    if (!res) return res.error();
    return Status::Ok();
}

Status UpdateUserSettingsChatUploadTypes(sql::Pool& db, std::string_view email, std::string_view list) {
    // The canonical form is what gets stored: "PDF .pdf" is saved as "pdf", and an empty list
    // returns the account to the built-in types.
    auto res = db.exec(
        "INSERT INTO user_settings (email, dark_mode, chat_upload_types) VALUES (?, TRUE, ?) "
        "ON DUPLICATE KEY UPDATE chat_upload_types = VALUES(chat_upload_types)",
        email, NormalizeChatUploadTypes(list));
    if (!res) return res.error();
    return Status::Ok();
}

}  // namespace qv::store
