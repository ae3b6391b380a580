#include "store/chat/notify_settings.hpp"

#include <optional>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/id_lists.hpp"
#include "store/user_settings.hpp"

namespace qv::store {

Result<std::map<std::string, ChatNotifySettings, std::less<>>> ChatNotifySettingsFor(
    sql::Pool& db, std::span<const std::string> emails) {
    std::map<std::string, ChatNotifySettings, std::less<>> out;
    for (size_t pos = 0; pos < emails.size(); pos += detail::kIdChunk) {
        const size_t n = std::min(detail::kIdChunk, emails.size() - pos);
        std::vector<sql::Value> args;
        args.reserve(n);
        for (size_t i = 0; i < n; ++i) args.emplace_back(emails[pos + i]);
        auto rows = db.queryArgs(
            "SELECT email, notifications_enabled, chat_notify_scope FROM user_settings "
            "WHERE email IN (" +
                detail::placeholders(n) + ")",
            args);
        if (!rows) return rows.error();
        Status st = rows->each([&](const sql::Rows& r) {
            std::string email;
            std::optional<bool> enabled;
            std::optional<std::string> scope;
            if (Status s = r.scan(email, enabled, scope); !s) return s;
            out[email] = ChatNotifySettings{enabled.value_or(true), NormalizeChatNotifyScope(scope.value_or(""))};
            return Status::Ok();
        });
        if (!st) return st.error();
    }
    return out;
}

}  // namespace qv::store
