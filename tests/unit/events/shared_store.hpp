// Two pools on one database, as two nodes of a cluster hold them: SQLite on a temporary file,
// or (QV_TEST_MARIADB) a fresh database of the MariaDB test server. Schema applied.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "support/store_db.hpp"
#ifdef QV_TEST_MARIADB
#include "sql/mysql.hpp"
#include "support/test_servers.hpp"
#else
#include "sql/sqlite.hpp"
#endif

namespace qv::eventstest {

class SharedStore {
public:
    SharedStore() {
#ifdef QV_TEST_MARIADB
        const auto server = qv::testing::mariadbServer();
        target.host = server.host;
        target.port = server.port;
        target.user = server.user;
        target.password = server.password;
        target.database = qv::testing::freshDatabase("relay");
        a = open();
        if (Status st = sql::ApplySchema(*a); !st) throw std::runtime_error(st.error().message);
        b = open();
#else
        sqlite.emplace();
        a = sqlite->pool();
        b = open();
#endif
    }
    ~SharedStore() {
        b->close();
#ifdef QV_TEST_MARIADB
        a->close();
#endif
    }
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // A further pool of its own on the same database.
    std::shared_ptr<sql::Pool> open() const {
#ifdef QV_TEST_MARIADB
        auto p = sql::mysqldb::Open(target);
#else
        auto p = sql::sqlitedb::Connect(sqlite->path());
#endif
        if (!p) throw std::runtime_error(p.error().message);
        return *p;
    }

    static constexpr bool mariadb() {
#ifdef QV_TEST_MARIADB
        return true;
#else
        return false;
#endif
    }

    std::shared_ptr<sql::Pool> a, b;
#ifdef QV_TEST_MARIADB
    sql::mysqldb::Target target;
#else
    std::optional<qv::testing::StoreDB> sqlite;
#endif
};

}  // namespace qv::eventstest
