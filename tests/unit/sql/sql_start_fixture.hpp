// What the store start tests share: reads of the started store that must succeed, a
// configuration on the MariaDB test server, and a fixture that starts the store from `cfg` as
// the server does, stopping it after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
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
// The store is the last one started (db()); before any start, a closed one.
struct StoreReads {
    std::shared_ptr<qv::sql::Pool> db() const { return connected ? connected->pool : nullptr; }
    qv::sql::PoolInfo target() const { return connected ? connected->target : qv::sql::PoolInfo{}; }

    int64_t count(const std::string& sql) const {
        auto row = db()->queryRow(sql);
        EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().message);
        return row.ok() ? row->int64(0).value_or(-1) : -1;
    }
    std::string textOf(const std::string& sql) const {
        auto row = db()->queryRow(sql);
        EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().message);
        if (!row.ok() || row->isNull(0)) return "<null>";
        return row->text(0).value_or("<unreadable>");
    }

    std::optional<qv::sql::Connected> connected;
};

class StoreStart : public ::testing::Test, protected StoreReads {
protected:
    void TearDown() override { stop(); }

    // A (further) start of the server; the one before is stopped first.
    Status start() {
        stop();
        auto opened = qv::sql::Connect(cfg, opts);
        if (!opened) return opened.error();
        connected = std::move(opened).value();
        return Status::Ok();
    }
    void stop() {
        if (connected) connected->pool->close();
        connected.reset();
    }

    qv::config::Config cfg;
    qv::sql::ConnectOptions opts;
};

}  // namespace qv::sqltest
