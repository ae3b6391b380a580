// A fresh store per test on the engine of this run (onMariaDBEngine): a temporary SQLite file,
// or a fresh database of the MariaDB test server (the binary's cases registered again by
// qv_test_on_mariadb). Installed as the shared store while it lives; tests reach it only through
// db().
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
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::storetest {

class EngineStoreTest : public ::testing::Test {
protected:
    EngineStoreTest() {
        if (!qv::testing::onMariaDBEngine()) {
            sqlite_.emplace();
            pool_ = sqlite_->pool();
            return;
        }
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
    }
    ~EngineStoreTest() override {
        if (sqlite_) return;
        if (qv::sql::db() == pool_) qv::sql::resetStore();
        pool_->close();
    }

    sql::Pool& db() { return *pool_; }
    static bool onMariaDB() { return !qv::sql::isSQLite(); }

private:
    std::optional<qv::testing::StoreDB> sqlite_;
    std::shared_ptr<sql::Pool> pool_;
};

}  // namespace qv::storetest
