// Shared by the SQLite and MariaDB schema checks: the expected-schema table, the schema texts,
// the store's statement splitter and the account-deletion walk.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

inline std::vector<std::string> strings(const nlohmann::json& arr) { return arr.get<std::vector<std::string>>(); }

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
    static const std::vector<std::string> v{
        "user_settings", "passkeys",    "messages", "message_labels", "message_flags", "spam_scores",
        "attachments",   "delegations", "backups",  "downloads",      "note_versions", "calendar_event_attendees"};
    return v;
}
inline const std::vector<std::string>& keptWithoutAccount() {
    static const std::vector<std::string> v{"api_keys",    "chat_messages",         "chat_participants", "push_devices",
                                            "imap_outbox", "message_inline_images", "message_invites",   "sse_relay"};
    return v;
}

// One row per table and account, filling what the table requires: its key, every NOT NULL
// column without a default and every foreign key (pointing at the same account's parent row).
// Tables whose parent is not in the text are left out. `account` is
// the account's address as the dialect writes it in a statement; `insert(table, values)` adds
// the dialect's other required columns to `values`, inserts the row and returns its id.
template <class Id, class Insert>
std::set<std::string> fillForAccount(const nlohmann::json& tables, int u, const std::string& account,
                                     std::map<std::pair<std::string, int>, Id>& ids, Insert insert) {
    std::set<std::string> filled;
    std::set<std::string> known;
    for (const auto& t : tables) known.insert(t["name"]);
    for (bool progress = true; progress;) {
        progress = false;
        for (const auto& t : tables) {
            const std::string name = t["name"];
            if (filled.count(name)) continue;
            std::map<std::string, std::string> values;
            bool ready = true;
            for (const auto& fk : t["foreign_keys"]) {
                const std::string parent = fk["table"];
                const std::string col = fk["columns"][0];
                if (parent == name) continue;  // self reference: top level, NULL
                if (!known.count(parent)) ready = false;
                else if (parent == "users") values[col] = account;
                else if (!ids.count({parent, u})) ready = false;
                else values[col] = std::to_string(ids[{parent, u}]);
            }
            if (!ready) continue;
            ids[{name, u}] = insert(t, values);
            filled.insert(name);
            progress = true;
        }
    }
    return filled;
}

// The cascades agree with what the schema's prose says an account deletion removes or leaves.
inline void expectCascadesAsTheProseSays(const std::set<std::string>& cascades) {
    for (const auto& t : removedWithAccount()) EXPECT_TRUE(cascades.count(t)) << t;
    for (const auto& t : keptWithoutAccount()) EXPECT_FALSE(cascades.count(t)) << t;
}

// Deletes the account `email` of two filled ones: the tables that cascade from users keep the
// other account's row only, every other filled table keeps both. `db` answers run(sql) (empty
// on success) and one(sql) (the first value).
template <class DB>
void expectDeletingTheAccountRemovesTheCascades(DB& db, const std::string& email, const std::set<std::string>& filled,
                                                const std::set<std::string>& cascades) {
    ASSERT_EQ(db.run("DELETE FROM users WHERE email = '" + email + "'"), "");
    for (const auto& name : filled)
        EXPECT_EQ(db.one("SELECT COUNT(*) FROM " + name), cascades.count(name) ? "1" : "2") << name;
}

}  // namespace qv::schematest
