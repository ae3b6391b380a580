/*
 * Keeps one JSON value per account in the app_meta key-value table, under the key that abKey
 * builds for both directions. Loading passes the column's text through abDecode, which turns
 * decoding failures into error values; saving encodes the snapshot and writes it in one statement.
 * A missing row gives an empty optional, whereas a row holding SQL NULL or JSON null gives a
 * snapshot with default members.
 */
#include "store/mail/archive_baseline.hpp"

#include <nlohmann/json.hpp>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "util/json.hpp"

namespace qv::store {

namespace {

std::string abKey(std::string_view email) { return std::string(kArchiveBaselineKeyPrefix) + std::string(email); }

Error abUnmarshal(std::string_view cause) { return Error("unmarshal baseline: " + std::string(cause)); }

// Members absent or null keep their zero value; any other type mismatch is a decoding error.
Result<ArchiveEnforcementSnapshot> abDecode(std::string_view text) {
    ArchiveEnforcementSnapshot s;
    // parse throws on malformed text, and get<std::string> throws when recorded_at is not a
    // string; the catch below turns both into an ordinary error.
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        if (j.is_null()) return s;
        if (!j.is_object()) return abUnmarshal("baseline is not a JSON object");
        if (auto it = j.find("exempt_uids"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return abUnmarshal("exempt_uids is not a list");
            for (const auto& uid : *it) {
                // The library would silently truncate 1.5 to 1.
                if (!uid.is_number_integer()) return abUnmarshal("exempt_uids holds a value that is not an integer");
                s.ExemptUIDs.push_back(uid.get<int64_t>());
            }
        }
        if (auto it = j.find("recorded_at"); it != j.end() && !it->is_null()) s.RecordedAt = it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return abUnmarshal(e.what());
    }
    return s;
}

}  // namespace

Result<std::optional<ArchiveEnforcementSnapshot>> GetArchiveEnforcementBaseline(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow("SELECT v FROM app_meta WHERE k = ?", abKey(email));
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<ArchiveEnforcementSnapshot>();
        return row.error();
    }
    std::optional<std::string> v;
    if (Status st = row->scan(v); !st) return st.error();
    // A NULL column is decoded as the text "null", so it takes abDecode's early return instead of
    // failing as empty text would.
    auto snap = abDecode(v.value_or("null"));
    if (!snap) return snap.error();
    return std::optional<ArchiveEnforcementSnapshot>(std::move(*snap));
}

Status SetArchiveEnforcementBaseline(sql::Pool& db, std::string_view email, const ArchiveEnforcementSnapshot& snap) {
    // The project encoder cannot fail (invalid UTF-8 becomes U+FFFD), so there is no marshal error.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["exempt_uids"] = snap.ExemptUIDs;
    j["recorded_at"] = snap.RecordedAt;
    // Insert and replace are one statement, so no other writer can come between a lookup and the
    // write.
    return detail::execStatus(db.exec("INSERT INTO app_meta (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)",
                                      abKey(email), json::encode(j, {.trailingNewline = false})));
}

}  // namespace qv::store
