// A fresh store per test on the engine this binary is built for: a temporary SQLite file
// (store_test), or a fresh database of the MariaDB test server (store_mariadb_test, built with
// QV_TEST_MARIADB). Tests reach it through db(), or handle() for code that takes the store handle.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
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
        auto opened = qv::sql::Connect(cfg, opts);
        if (!opened) throw std::runtime_error(opened.error().message);
        pool_ = opened->pool;
#else
        sqlite_.emplace();
        pool_ = sqlite_->pool();
#endif
        handle_ = std::make_shared<store::Handle>(pool_);
    }
    ~EngineStoreTest() override {
#ifdef QV_TEST_MARIADB
        pool_->close();
#endif
    }

    sql::Pool& db() { return *pool_; }
    const std::shared_ptr<store::Handle>& handle() { return handle_; }
    bool onMariaDB() const { return pool_->dialect() != "sqlite"; }

private:
    std::optional<qv::testing::StoreDB> sqlite_;
    std::shared_ptr<sql::Pool> pool_;
    std::shared_ptr<store::Handle> handle_;
};

}  // namespace qv::storetest
