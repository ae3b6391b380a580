// A fresh store per test on the engine this binary is built for: a temporary SQLite file
// (store_test), or a fresh database of the MariaDB test server (store_mariadb_test, built with
// QV_TEST_MARIADB). Installed as the shared store while it lives; tests reach it only through db().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/store.hpp"
#include "support/store_db.hpp"
#ifdef QV_TEST_MARIADB
#include "support/test_servers.hpp"
#endif

namespace qv::storetest {

class EngineStoreTest : public ::testing::Test {
protected:
    EngineStoreTest() {
#ifdef QV_TEST_MARIADB
        const auto server = qv::testing::mariadbServer();
        qv::config::Config cfg;
        cfg.DBHost = server.host;
        cfg.DBPort = server.port;
        cfg.DBUser = server.user;
        cfg.DBPass = server.password;
        cfg.DBName = qv::testing::freshDatabase("store");
        qv::sql::ConnectOptions opts;
        opts.env = qv::config::mapEnv({});
        opts.attempts = 1;
        opts.sleep = [](std::chrono::milliseconds) {};
        if (Status st = qv::sql::Connect(cfg, opts); !st) throw std::runtime_error(st.error().message);
        pool_ = qv::sql::db();
#else
        sqlite_.emplace();
        pool_ = sqlite_->pool();
#endif
    }
    ~EngineStoreTest() override {
#ifdef QV_TEST_MARIADB
        if (qv::sql::db() == pool_) qv::sql::resetStore();
        pool_->close();
#endif
    }

    sql::Pool& db() { return *pool_; }
    static bool onMariaDB() { return !qv::sql::isSQLite(); }

private:
    std::optional<qv::testing::StoreDB> sqlite_;
    std::shared_ptr<sql::Pool> pool_;
};

}  // namespace qv::storetest
