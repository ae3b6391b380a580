/*
 * Uses a table as a queue between nodes: RelaySSEEvent appends, DrainRelay reads the oldest ids
 * first without removing them, and DeleteRelayRows removes the ids it is given. CleanupRelay drops
 * by age whatever was left behind. Ages are measured by the passed clock on SQLite and by the
 * server's own on MariaDB/MySQL, where the clock argument has no effect.
 */
#include "store/events/relay.hpp"

#include <chrono>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"

namespace qv::store {
Status RelaySSEEvent(sql::Pool& db, std::string_view email, std::string_view eventType, std::string_view payload) {
    return detail::execStatus(
        db.exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)", email, eventType, payload));
}

Result<std::vector<RelayRow>> DrainRelay(sql::Pool& db, int64_t limit, const Clock& clock) {
    auto rows = detail::onSQLite(db)
                    ? db.query(
                          "SELECT id, email, event_type, payload FROM sse_relay\n\t\t\t WHERE created_at < ? "
                          "ORDER BY id ASC LIMIT ?",
                          clock.now() - std::chrono::milliseconds(250), limit)
                    : db.query(
                          "SELECT id, email, event_type, payload FROM sse_relay\n\t\t\t WHERE created_at < "
                          "DATE_SUB(NOW(3), INTERVAL 250 MICROSECOND)\n\t\t\t ORDER BY id ASC LIMIT ?",
                          limit);
    if (!rows) return rows.error();
    std::vector<RelayRow> out;
    while (rows->next()) {
        RelayRow r;
        if (!rows->scan(r.ID, r.Email, r.EventType, r.Payload)) continue;
        out.push_back(std::move(r));
    }
    // next() returns false at the end and on a failure alike; without this check a broken read
    // would pass for a short batch.
    if (!rows->status()) return rows->status().error();
    return out;
}

void DeleteRelayRows(sql::Pool& db, std::span<const int64_t> ids) {
    // No ids would leave an empty IN list, which MariaDB rejects as a syntax error.
    if (ids.empty()) return;
    // At most one drain batch (200 ids), far below any placeholder limit.
    const std::string q = "DELETE FROM sse_relay WHERE id IN (" + detail::placeholders(ids.size()) + ")";
    (void)db.execArgs(q, detail::argsWithIds({}, ids));
}

void CleanupRelay(sql::Pool& db, const Clock& clock) {
    if (detail::onSQLite(db))
        (void)db.exec("DELETE FROM sse_relay WHERE created_at < ?", clock.now() - std::chrono::seconds(120));
    else (void)db.exec("DELETE FROM sse_relay WHERE created_at < DATE_SUB(NOW(), INTERVAL 120 SECOND)");
}

}  // namespace qv::store
