/*
 * Gives tests a store to work on: a SQLite file in a private temporary folder, or a newly created
 * database on the MariaDB test server. Both routes fill a Config, connect, throw if that fails,
 * and put a store handle on the resulting pool. EngineDB either shares the pool and handle of an
 * inner StoreDB or opens its own, and that choice decides which destructor closes the pool.
 */
#include "support/store_db.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::testing {

qv::sql::Connected openSQLiteStore(const std::string& path) {
    qv::config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = path;
    qv::sql::ConnectOptions opts;
    opts.env = qv::config::mapEnv({});
    auto opened = qv::sql::connectSQLite(cfg, opts);
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
}

StoreDB::StoreDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    auto opened = openSQLiteStore(path_);
    pool_ = opened.pool;
    handle_ = std::make_shared<qv::store::Handle>(pool_, opened.target);
}

StoreDB::~StoreDB() {
    // The pool is closed before its files go. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    if (pool_) pool_->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

EngineDB::EngineDB(const std::string& prefix) {
    if (!onMariaDBEngine()) {
        sqlite_.emplace();
        pool_ = sqlite_->pool();
        handle_ = sqlite_->handle();
        return;
    }
    const auto server = mariadbServer();
    qv::config::Config cfg;
    cfg.DBHost = server.host;
    cfg.DBPort = server.port;
    cfg.DBUser = server.user;
    cfg.DBPass = server.password;
    cfg.DBName = freshDatabase(prefix);
    qv::sql::ConnectOptions opts;
    opts.env = qv::config::mapEnv({});
    opts.attempts = 1;
    opts.sleep = [](std::chrono::milliseconds) {};
    auto opened = qv::sql::Connect(cfg, opts);
    if (!opened) throw std::runtime_error(opened.error().message);
    pool_ = opened->pool;
    handle_ = std::make_shared<qv::store::Handle>(pool_);
}

EngineDB::~EngineDB() {
    // On SQLite the pool is closed by sqlite_'s own destructor, which runs after this body.
    if (!sqlite_) pool_->close();
}

}  // namespace qv::testing
