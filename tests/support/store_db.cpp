#include "support/store_db.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/store.hpp"

namespace qv::testing {

// Opened as the server opens its store, and made the shared store for the test's process.
StoreDB::StoreDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    qv::config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = path_;
    qv::sql::ConnectOptions opts;
    opts.env = qv::config::mapEnv({});
    if (Status st = qv::sql::connectSQLite(cfg, opts); !st) throw std::runtime_error(st.error().message);
    pool_ = qv::sql::db();
}

StoreDB::~StoreDB() {
    if (qv::sql::db() == pool_) qv::sql::resetStore();
    if (pool_) pool_->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace qv::testing
