// A second node for the relay tests, in a process of its own: opens its own pool on the shared
// database, builds a hub of role "worker" (no streams) and broadcasts QV_PEER_COUNT events
// {"n": i} of type QV_PEER_TYPE for QV_PEER_EMAIL. The database comes from QV_PEER_SQLITE (a
// file), or QV_PEER_DB_HOST/PORT/USER/PASSWORD/NAME. Insert failures are logged on stderr.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "events/hub.hpp"
#include "sql/mysql.hpp"
#include "sql/pool.hpp"
#include "sql/sqlite.hpp"
#include "store/handle.hpp"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main() {
    qv::Result<std::shared_ptr<qv::sql::Pool>> pool = qv::Error("no database given");
    if (const std::string file = env("QV_PEER_SQLITE"); !file.empty()) {
        pool = qv::sql::sqlitedb::Connect(file);
    } else {
        qv::sql::mysqldb::Target t;
        t.host = env("QV_PEER_DB_HOST");
        t.port = std::atoll(env("QV_PEER_DB_PORT").c_str());
        t.user = env("QV_PEER_DB_USER");
        t.password = env("QV_PEER_DB_PASSWORD");
        t.database = env("QV_PEER_DB_NAME");
        pool = qv::sql::mysqldb::Open(t);
    }
    if (!pool) {
        std::fprintf(stderr, "peer: %s\n", pool.error().message.c_str());
        return 2;
    }
    auto db = *pool;
    qv::config::ClusterConfig worker;
    worker.Role = "worker";
    {
        qv::events::Hub hub(qv::events::HubOptions{worker, std::make_shared<qv::store::Handle>(db)});
        const int count = std::atoi(env("QV_PEER_COUNT").c_str());
        for (int i = 0; i < count; ++i) hub.Broadcast(env("QV_PEER_EMAIL"), env("QV_PEER_TYPE"), {{"n", i}});
    }
    db->close();
    return 0;
}
