// The store opened through Connect on the engine of this run: SQLite on a temporary file, or
// (onMariaDBEngine, the MariaDB registration of sql_store_test) a fresh database of the MariaDB
// test server. The same tests run on both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql_start_fixture.hpp"
#include "support/test_env.hpp"

namespace qv::sqltest {

class DialectStore : public ::testing::Test, protected StoreReads {
protected:
    void SetUp() override {
        if (qv::testing::onMariaDBEngine()) {
            useMariaDBTestServer(cfg, "sqlstore");
        } else {
            dir.emplace();
            cfg.DBName = "sqlite";
            cfg.SQLitePath = dir->file("store.db");
        }
        opts.env = qv::config::mapEnv({});
        opts.attempts = 1;
        opts.sleep = [](std::chrono::milliseconds) {};
        start();
    }

    void TearDown() override {
        if (connected) connected->pool->close();
    }

    // A (further) start of the server on the same database.
    void start() {
        if (connected) connected->pool->close();
        auto opened = qv::sql::Connect(cfg, opts);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        connected = std::move(opened).value();
    }

    bool sqlite() const { return db()->dialect() == sql::Dialect::SQLite; }
    std::shared_ptr<qv::sql::Pool> pool() const { return db(); }

    // Runs a statement that must succeed.
    qv::sql::ExecResult run(std::string_view sql) const {
        auto r = pool()->exec(sql);
        EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : qv::sql::ExecResult{};
    }

    qv::config::Config cfg;
    qv::sql::ConnectOptions opts;
    std::optional<qv::testing::TempDir> dir;
};

}  // namespace qv::sqltest
