// A throw-away SQLite store opened as the server opens its store (schema, added columns, time
// normaliser), with a store handle on it for the code under test.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qv::sql {
class Pool;
struct Connected;
}  // namespace qv::sql
namespace qv::store {
class Handle;
}

namespace qv::testing {

// The SQLite store file at `path` (created when missing) opened as the server opens its store.
// Throws std::runtime_error when it cannot be opened.
qv::sql::Connected openSQLiteStore(const std::string& path);

class StoreDB {
public:
    StoreDB();
    ~StoreDB();
    const std::shared_ptr<qv::sql::Pool>& pool() const { return pool_; }
    // A handle on pool(), for code that takes the store handle.
    const std::shared_ptr<qv::store::Handle>& handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    std::shared_ptr<qv::sql::Pool> pool_;
    std::shared_ptr<qv::store::Handle> handle_;
};

// A fresh store on the engine of this run (onMariaDBEngine): a StoreDB, or a fresh database
// named after prefix on the MariaDB test server, opened as the server opens its store. Throws
// std::runtime_error when it cannot be opened.
class EngineDB {
public:
    explicit EngineDB(const std::string& prefix);
    ~EngineDB();  // closes a MariaDB pool
    const std::shared_ptr<qv::sql::Pool>& pool() const { return pool_; }
    const std::shared_ptr<qv::store::Handle>& handle() const { return handle_; }
    bool onMariaDB() const { return !sqlite_; }
    // The SQLite store's file; empty on MariaDB.
    std::string sqlitePath() const { return sqlite_ ? sqlite_->path() : std::string(); }

private:
    std::optional<StoreDB> sqlite_;
    std::shared_ptr<qv::sql::Pool> pool_;
    std::shared_ptr<qv::store::Handle> handle_;
};

}  // namespace qv::testing
