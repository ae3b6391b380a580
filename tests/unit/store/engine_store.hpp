// A fresh store per test on the engine of this run (onMariaDBEngine): a temporary SQLite file,
// or a fresh database of the MariaDB test server (the binary's cases registered again by
// qv_test_on_mariadb). Tests reach it through db(), or handle() for code that takes the store
// handle.
#pragma once

#include <gtest/gtest.h>

#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"

namespace qv::storetest {

class EngineStoreTest : public ::testing::Test {
protected:
    EngineStoreTest() : store_("store") {}

    sql::Pool& db() { return *store_.pool(); }
    const std::shared_ptr<store::Handle>& handle() { return store_.handle(); }
    bool onMariaDB() const { return store_.onMariaDB(); }
    std::string sqlitePath() const { return store_.sqlitePath(); }

private:
    qv::testing::EngineDB store_;
};

}  // namespace qv::storetest
