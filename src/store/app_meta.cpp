/*
 * Reads and inserts single key/value rows; the insert never overwrites a stored key.
 */
#include "store/app_meta.hpp"

#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

Result<std::optional<std::string>> AppMetaValue(sql::Pool& db, std::string_view key) {
    auto row = db.queryRow("SELECT v FROM app_meta WHERE k = ?", key);
    // Two outcomes are kept apart: st carries a real failure, found tells whether a row came back.
    // Only then is the row read.
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::optional<std::string>();
    auto value = row->text(0);
    if (!value) return value.error();
    return std::optional<std::string>(std::move(*value));
}

Status InsertAppMeta(sql::Pool& db, std::string_view key, std::string_view value) {
    return detail::execStatus(db.exec("INSERT INTO app_meta (k, v) VALUES (?, ?)", key, value));
}

}  // namespace qv::store
