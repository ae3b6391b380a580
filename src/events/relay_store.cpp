// The sse_relay statements, written once in the MySQL dialect; SQLite gets its own forms
// only where the age bound is computed by the clock rather than by the server.
#include <chrono>

#include "events/event.hpp"
#include "events/relay.hpp"
#include "sql/pool.hpp"
#include "sql/value.hpp"
#include "util/log.hpp"

namespace qv::events {
namespace {

// The drain and the cleanup pick their SQL by this; the insert and the delete by id use one form
// for both dialects.
bool onSQLite(const sql::Pool& db) { return db.dialect() == "sqlite"; }

}  // namespace

// created_at is not among the inserted columns, yet the drain and the cleanup filter on it, so the
// table itself has to fill it in.
Status RelaySSEEvent(sql::Pool& db, std::string_view email, std::string_view eventType, std::string_view payload) {
    auto r = db.exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)", email, eventType, payload);
    if (!r) return r.error();
    return Status::Ok();
}

// Reads the lowest ids first and removes nothing: the caller deletes the rows once it has handled
// them. The clock is used on SQLite only.
Result<std::vector<RelayRow>> DrainRelay(sql::Pool& db, int64_t limit, const Clock& clock) {
    auto rows = onSQLite(db)
                    ? db.query("SELECT id, email, event_type, payload FROM sse_relay\n\t\t\t WHERE created_at < ? "
                               "ORDER BY id ASC LIMIT ?",
                               clock.now() - std::chrono::milliseconds(250), limit)
                    : db.query("SELECT id, email, event_type, payload FROM sse_relay\n\t\t\t WHERE created_at < "
                               "DATE_SUB(NOW(3), INTERVAL 250 MICROSECOND)\n\t\t\t ORDER BY id ASC LIMIT ?",
                               limit);
    if (!rows) return rows.error();
    std::vector<RelayRow> out;
    while (rows->next()) {
        RelayRow r;
        // A row that does not scan is left out, so its id never reaches the caller's delete and
        // the row stays until CleanupRelay drops it by age.
        if (!rows->scan(r.ID, r.Email, r.EventType, r.Payload)) continue;
        out.push_back(std::move(r));
    }
    // The loop ends the same way after the last row and after a read failure; on a failure the
    // rows gathered so far are discarded.
    if (!rows->status()) return rows->status().error();
    return out;
}

void DeleteRelayRows(sql::Pool& db, std::span<const int64_t> ids) {
    // Without ids the statement would end in IN (), which MySQL rejects.
    if (ids.empty()) return;
    std::string q = "DELETE FROM sse_relay WHERE id IN (";
    std::vector<sql::Value> args;
    args.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // A comma precedes each placeholder but the first: three ids give IN (?,?,?).
        if (i) q += ',';
        q += '?';
        args.emplace_back(ids[i]);
    }
    q += ')';
    (void)db.execArgs(q, args);
}

// On SQLite a clock at 500 s deletes rows stamped before 380 s and keeps one stamped exactly 380
// s. Failures are ignored, since a later run's bound covers the same rows again.
void CleanupRelay(sql::Pool& db, const Clock& clock) {
    if (onSQLite(db))
        (void)db.exec("DELETE FROM sse_relay WHERE created_at < ?", clock.now() - std::chrono::seconds(120));
    else
        (void)db.exec("DELETE FROM sse_relay WHERE created_at < DATE_SUB(NOW(), INTERVAL 120 SECOND)");
}

void relayToDB(sql::Pool* db, std::string_view email, std::string_view eventType, const nlohmann::json& data) {
    std::string payload;
    // Encoding comes before the store check, so a payload that cannot be encoded leaves no log
    // line even when no store is connected.
    if (!encodePayload(data, payload)) return;
    if (!db) {
        log::printf("[sse] relay insert failed: {}", "no store connected");
        return;
    }
    if (Status st = RelaySSEEvent(*db, email, eventType, payload); !st)
        log::printf("[sse] relay insert failed: {}", st.error().message);
}

bool drainsRelay(const config::ClusterConfig& cluster) {
    return cluster.Role == "web" || (cluster.Role == "all" && cluster.ShardCount > 1);
}

}  // namespace qv::events
