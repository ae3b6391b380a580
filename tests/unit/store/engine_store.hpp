// A fresh store per test on the engine of this run (onMariaDBEngine): a temporary SQLite file,
// or a fresh database of the MariaDB test server (the binary's cases registered again by
// qv_test_on_mariadb). Tests reach it through db(), or handle() for code that takes the store
// handle.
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
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::storetest {

class EngineStoreTest : public ::testing::Test {
protected:
    EngineStoreTest() {
        if (!qv::testing::onMariaDBEngine()) {
            sqlite_.emplace();
            pool_ = sqlite_->pool();
        } else {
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
        }
        handle_ = std::make_shared<store::Handle>(pool_);
    }
    ~EngineStoreTest() override {
        if (!sqlite_) pool_->close();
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
