// What the store start tests share: reads of the shared store that must succeed, a
// configuration on the MariaDB test server, and a fixture that starts the store from `cfg` as
// the server does, stopping it after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/store.hpp"
#include "support/test_servers.hpp"

namespace qv::sqltest {

// Points `cfg` at a fresh database of the MariaDB test server.
inline void useMariaDBTestServer(qv::config::Config& cfg, const std::string& databasePrefix) {
    const auto server = qv::testing::mariadbServer();
    cfg.DBHost = server.host;
    cfg.DBPort = server.port;
    cfg.DBUser = server.user;
    cfg.DBPass = server.password;
    cfg.DBName = qv::testing::freshDatabase(databasePrefix);
}

// A failed read fails the test and reads as -1 or "<null>", so the assertion after it fails too.
struct StoreReads {
    static int64_t count(const std::string& sql) {
        auto row = qv::sql::db()->queryRow(sql);
        EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().message);
        return row.ok() ? row->int64(0).value_or(-1) : -1;
    }
    static std::string textOf(const std::string& sql) {
        auto row = qv::sql::db()->queryRow(sql);
        EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().message);
        if (!row.ok() || row->isNull(0)) return "<null>";
        return row->text(0).value_or("<unreadable>");
    }
};

class StoreStart : public ::testing::Test, protected StoreReads {
protected:
    void TearDown() override { stop(); }

    // A (further) start of the server; the one before is stopped first.
    Status start() {
        stop();
        return qv::sql::Connect(cfg, opts);
    }
    void stop() {
        auto st = qv::sql::current();
        if (st->connected) st->Pool->close();
        qv::sql::resetStore();
    }

    qv::config::Config cfg;
    qv::sql::ConnectOptions opts;
};

}  // namespace qv::sqltest
