#include <array>
#include <string>

#include "sql/migrations.hpp"
#include "sql/pool.hpp"

namespace qv::sql {

namespace {

struct prefixIndex {
    std::string_view name, table;
};

// Each one's columns begin a longer index of the same table, which serves every read it did;
// the sync paid for each of them on every message it stored. (The internal-date index stays:
// the list's window reads it in internal-date and id order, which the undated index, with the
// date between them, cannot give without a sort.)
constexpr std::array<prefixIndex, 4> kPrefixIndexes = {{
    {"idx_msg_email_date", "messages"},
    {"idx_ml_email_label", "message_labels"},
    {"idx_ml_email_message", "message_labels"},
    {"idx_mf_is_archived", "message_flags"},
}};

}  // namespace

Status DropPrefixIndexes(Pool& pool) {
    const bool sqlite = pool.dialect() == sql::Dialect::SQLite;
    for (const prefixIndex& i : kPrefixIndexes) {
        std::string drop = "DROP INDEX IF EXISTS " + std::string(i.name);
        if (!sqlite) drop += " ON " + std::string(i.table);
        if (auto r = pool.exec(drop); !r) return r.error().wrap(std::string(i.name));
    }
    return Status::Ok();
}

}  // namespace qv::sql
