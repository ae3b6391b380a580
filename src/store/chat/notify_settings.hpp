// What the chat fan-out needs of many recipients' settings at once: whether notifications are
// on and the chat notification scope. One query for the whole list; no row means defaults.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct ChatNotifySettings {
    bool NotificationsEnabled = true;
    std::string ChatNotifyScope = "all";  // "all" or "dm"
};

// Keyed by the address as stored in user_settings; addresses without a row are absent (the
// caller takes the defaults).
Result<std::map<std::string, ChatNotifySettings, std::less<>>> ChatNotifySettingsFor(
    sql::Pool& db, std::span<const std::string> emails);

}  // namespace qv::store
