#include "store/cluster/loop_holders.hpp"

#include <algorithm>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

Result<bool> HoldMailLoop(sql::Pool& db, std::string_view email, std::string_view node,
                          std::span<const std::string> liveNodes, Time now) {
    auto ins = db.exec(
        "INSERT INTO mail_loop_holders (email, node_id, taken_at) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE email = email",
        email, node, now);
    if (!ins) return ins.error();
    auto row = db.queryRow("SELECT node_id FROM mail_loop_holders WHERE email = ?", email);
    if (!row) {
        // Let go between the two statements: the next attempt inserts it.
        if (row.error().is(sql::kNoRows)) return false;
        return row.error();
    }
    auto holder = row->text(0);
    if (!holder) return holder.error();
    if (*holder == node) return true;
    if (std::find(liveNodes.begin(), liveNodes.end(), *holder) != liveNodes.end()) return false;
    // From a node gone from the registry, unless another node took it first.
    auto upd = db.exec("UPDATE mail_loop_holders SET node_id = ?, taken_at = ? WHERE email = ? AND node_id = ?", node,
                       now, email, *holder);
    if (!upd) return upd.error();
    return upd->rowsAffected == 1;
}

Status ReleaseMailLoop(sql::Pool& db, std::string_view email, std::string_view node) {
    return detail::execStatus(db.exec("DELETE FROM mail_loop_holders WHERE email = ? AND node_id = ?", email, node));
}

Result<std::vector<std::string>> MailLoopsHeldBy(sql::Pool& db, std::string_view node) {
    auto rows = db.query("SELECT email FROM mail_loop_holders WHERE node_id = ? ORDER BY email", node);
    if (!rows) return rows.error();
    std::vector<std::string> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string email;
        if (Status s = r.scan(email); !s) return s;
        out.push_back(std::move(email));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
