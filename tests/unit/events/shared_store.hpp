// Two pools on one database, as two nodes of a cluster hold them: SQLite on a temporary file,
// or (onMariaDBEngine) a fresh database of the MariaDB test server. Schema applied.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sql/mysql.hpp"
#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "sql/sqlite.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::eventstest {

class SharedStore {
public:
    SharedStore() {
        if (!mariadb()) {
            sqlite.emplace();
            a = sqlite->pool();
            b = open();
            return;
        }
        const auto server = qv::testing::mariadbServer();
        target.host = server.host;
        target.port = server.port;
        target.user = server.user;
        target.password = server.password;
        target.database = qv::testing::freshDatabase("relay");
        a = open();
        if (Status st = sql::ApplySchema(*a); !st) throw std::runtime_error(st.error().message);
        b = open();
    }
    ~SharedStore() {
        b->close();
        if (!sqlite) a->close();
    }
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // A further pool of its own on the same database.
    std::shared_ptr<sql::Pool> open() const {
        auto p = sqlite ? sql::sqlitedb::Connect(sqlite->path()) : sql::mysqldb::Open(target);
        if (!p) throw std::runtime_error(p.error().message);
        return *p;
    }

    static bool mariadb() { return qv::testing::onMariaDBEngine(); }

    std::shared_ptr<sql::Pool> a, b;
    sql::mysqldb::Target target;                 // MariaDB
    std::optional<qv::testing::StoreDB> sqlite;  // SQLite
};

}  // namespace qv::eventstest
