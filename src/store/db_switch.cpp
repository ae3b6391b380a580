#include "store/db_switch.hpp"

#include <mutex>
#include <optional>

#include "sql/kept_values.hpp"
#include "sql/migrations.hpp"
#include "sql/schema.hpp"

#include "store/handle.hpp"
#include "util/log.hpp"

namespace qv::store {

namespace {
std::mutex switchMu;  // one switch at a time
}  // namespace

namespace {

// Who a pool's server is and which database it serves.
struct ServerIdentity {
    std::string server;
    std::string database;
};

Result<ServerIdentity> identify(sql::Pool& db) {
    ServerIdentity id;
    if (auto row = db.queryRow("SELECT @@server_uuid, DATABASE()")) {
        std::optional<std::string> uuid, name;
        if (row->scan(uuid, name) && uuid && !uuid->empty()) {
            id.server = *uuid;
            id.database = name.value_or("");
            return id;
        }
    }
    // MariaDB has no server_uuid.
    auto row = db.queryRow("SELECT @@hostname, @@port, DATABASE()");
    if (!row) return row.error();
    std::string host;
    int64_t port = 0;
    std::optional<std::string> name;
    if (Status st = row->scan(host, port, name); !st) return st.error();
    id.server = host + ":" + std::to_string(port);
    id.database = name.value_or("");
    return id;
}

}  // namespace

Status PrepareTarget(sql::Pool& target) {
    if (Status st = sql::ApplySchema(target); !st) return st;
    // The one-time migrations' records travel with the data, or they would all run again.
    return sql::ensureMigrationsTable(target);
}

Status PrepareCopyTarget(sql::Pool& target) {
    if (Status st = PrepareTarget(target); !st) return st;
    return sql::shapeKeptValuesForCopy(target);
}

Status RearmCopiedTarget(sql::Pool& target) { return sql::rearmKeptValues(target); }

Result<bool> SameDatabase(sql::Pool& a, sql::Pool& b) {
    auto ia = identify(a);
    if (!ia) return ia.error();
    auto ib = identify(b);
    if (!ib) return ib.error();
    return ia->server == ib->server && ia->database == ib->database;
}

sql::PoolInfo CurrentTarget(const Handle& handle) { return handle.target(); }

Result<sql::PoolInfo> SwitchDatabase(Handle& handle, const sql::DBSettings& s, const SwitchOptions& opts) {
    std::lock_guard lk(switchMu);
    auto pool = sql::PrepareSwitchPool(s, opts.copied);
    if (!pool) return pool.error();
    const sql::PoolInfo info = sql::InfoOf(s);
    const std::shared_ptr<sql::Pool> current = handle.pool();
    const bool closedBefore = current->writesClosed();
    // Nothing is written to the old store once the new one is in use: a request that took the
    // old pool before the swap gets its write refused, never acknowledged and then left behind.
    if (Status st = current->closeWrites(kWriteDrainLimit); !st) {
        (*pool)->close();
        return st.error().wrap("writes to the current database did not stop");
    }
    if (opts.beforeMove)
        if (Status st = opts.beforeMove(); !st) {
            (*pool)->close();
            if (!closedBefore) current->openWrites();
            return st.error();
        }
    // The previous pool is dropped here; it closes once the work still holding it ends.
    (void)handle.install(*pool, info);
    sql::SeedMarkdownGuideNote(**pool);
    log::printf("[db] Switched database pool to {}:{}/{}", s.Host, s.Port, s.Name);
    return info;
}

}  // namespace qv::store
