// Shared by the SQLite and MariaDB schema checks: the expected-schema table, the schema texts
// and the store's statement splitter.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema.hpp"
#include "support/test_env.hpp"

namespace qv::schematest {

inline std::string trimmed(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The store's own splitter, so the texts are checked as the store applies them.
inline std::vector<std::string> splitStatements(std::string_view text) { return qv::sql::splitSQLStatements(text); }

inline std::string schemaText(const std::string& file) {
    return testing::readFile((testing::sourceDir() / "src/sql/schema" / file).string());
}

inline const nlohmann::json& expected() {
    static const nlohmann::json doc = nlohmann::json::parse(
        testing::readFile((testing::sourceDir() / "tests/fixtures/schema/expected_schema.json").string()));
    return doc;
}

inline std::string joined(const std::vector<std::string>& v, const char* sep = ",") {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
    return s;
}

inline std::vector<std::string> strings(const nlohmann::json& arr) {
    return arr.get<std::vector<std::string>>();
}

inline std::string fkText(const std::vector<std::string>& cols, const std::string& table,
                          const std::vector<std::string>& refs, const std::string& onDelete) {
    return "(" + joined(cols) + ") -> " + table + "(" + joined(refs) + ") ON DELETE " + onDelete;
}

inline std::vector<std::string> expectedForeignKeys(const nlohmann::json& table) {
    std::vector<std::string> out;
    for (const auto& fk : table["foreign_keys"])
        out.push_back(fkText(strings(fk["columns"]), fk["table"], strings(fk["ref_columns"]), fk["on_delete"]));
    std::sort(out.begin(), out.end());
    return out;
}

// Tables whose rows go when an account row goes: reachable from users through ON DELETE CASCADE.
inline std::set<std::string> cascadeFromUsers(const nlohmann::json& tables) {
    std::set<std::string> gone{"users"};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& t : tables)
            for (const auto& fk : t["foreign_keys"])
                if (fk["on_delete"] == "CASCADE" && gone.count(fk["table"]) && gone.insert(t["name"]).second)
                    grew = true;
    }
    return gone;
}

// What the schema's own prose says an account deletion removes or leaves, to keep the
// expected table honest.
inline const std::vector<std::string>& removedWithAccount() {
    static const std::vector<std::string> v{"user_settings", "passkeys",  "messages",     "message_labels",
                                            "message_flags", "spam_scores", "attachments", "delegations",
                                            "backups",       "downloads", "note_versions", "calendar_event_attendees"};
    return v;
}
inline const std::vector<std::string>& keptWithoutAccount() {
    static const std::vector<std::string> v{"api_keys", "chat_messages", "chat_participants", "push_devices",
                                            "imap_outbox", "message_inline_images", "message_invites", "sse_relay"};
    return v;
}

}  // namespace qv::schematest
