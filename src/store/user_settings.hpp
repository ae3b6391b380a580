// Per-account preferences (`user_settings`): created with their defaults on the first read and
// normalised on every read and write, so callers only ever see allowed values.
//
// Plain functions on the caller's pool and thread, single statements, no locks. Store errors
// come back unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct UserSettings {
    std::string Email;
    bool DarkMode = true;
    std::string Signature;
    bool CalendarNewTab = false;
    bool ContactsNewTab = false;
    bool NotificationsEnabled = true;
    std::string ChatSound = "ping";
    std::string ChatUploadTypes;  // empty: the built-in list; "*": any type
    std::string ChatNotifyScope = "all";
    std::string SortOrder = "desc";
};

// Used when the upload-types setting is empty.
inline constexpr std::string_view kDefaultChatUploadTypes =
    "png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml";

// Reads and normalises the account's row; creates it (dark mode on, the rest schema defaults)
// and returns the defaults when there is none.
Result<UserSettings> GetUserSettings(sql::Pool& db, std::string_view email);
// The normalised notifications flag; true together with the error when the read fails.
std::pair<bool, Status> GetUserNotificationsEnabled(sql::Pool& db, std::string_view email);
// With scope "dm" only the kind "dm" notifies; every kind otherwise, also when the read fails.
bool ChatNotifiesKind(sql::Pool& db, std::string_view email, std::string_view kind);

// Writes these six values and the account's current chat sound ("ping" when it cannot be
// read); the upload types and the chat scope keep their values.
Status UpdateUserSettingsNotifying(sql::Pool& db, std::string_view email, bool darkMode, std::string_view signature,
                                   bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                                   std::string_view sortOrder);
Status UpdateUserSettingsChatSound(sql::Pool& db, std::string_view email, std::string_view sound);
Status UpdateUserSettingsChatNotifyScope(sql::Pool& db, std::string_view email, std::string_view scope);
Status UpdateUserSettingsChatUploadTypes(sql::Pool& db, std::string_view email, std::string_view list);

// "off", "pop", "ping", "ding", "chime" kept exactly; anything else "ping".
std::string NormalizeChatSound(std::string_view sound);
// "dm" exactly, else "all".
std::string NormalizeChatNotifyScope(std::string_view scope);
// "asc" exactly, else "desc".
std::string NormalizeSort(std::string_view order);
// Canonical upload-types setting: lower-case extensions without dots, letters and digits
// only, first occurrence kept, joined by ","; "*" for any type; empty for the built-in list.
std::string NormalizeChatUploadTypes(std::string_view list);
// The longest canonical upload-types setting its column holds (a TEXT column's bytes; the
// setting is ASCII, so characters too).
inline constexpr size_t kChatUploadTypesChars = 65535;
// The setting's extensions; nullopt for an empty setting or "*".
std::optional<std::vector<std::string>> ChatUploadTypesList(std::string_view setting);
// Whether a chat upload of that file name is allowed by the setting.
bool ChatUploadAllowed(std::string_view setting, std::string_view fileName);

}  // namespace qv::store
