#include "sql/sqlite.hpp"

#include "sql/sqlite_driver.hpp"
#include "util/capacity.hpp"

namespace qv::sql::sqlitedb {

namespace {

class SqliteConnector final : public driver::Connector {
public:
    explicit SqliteConnector(std::string path) : path_(std::move(path)) {}
    Result<std::unique_ptr<driver::Connection>> open() override {
        auto conn = SqliteConnection::open(path_);
        if (!conn) return conn.error();
        return std::unique_ptr<driver::Connection>(std::move(conn).value());
    }
    Dialect dialect() const override { return Dialect::SQLite; }

private:
    std::string path_;
};

// Each connection to an in-memory target would be a database of its own.
bool isMemoryTarget(const std::string& path) {
    return path == ":memory:" || path.find("mode=memory") != std::string::npos;
}

}  // namespace

std::unique_ptr<driver::Connector> makeConnector(std::string path) {
    return std::make_unique<SqliteConnector>(std::move(path));
}

Result<std::shared_ptr<Pool>> Connect(const std::string& path) {
    if (sqlite3_threadsafe() == 0) return Error("open sqlite: the SQLite library is built without thread support");
    PoolLimits limits;
    // One connection for each HTTP worker and the background work; an in-memory database exists
    // in one connection only.
    limits.maxOpen = isMemoryTarget(path) ? 1 : capacity::storeConnections();
    limits.maxIdle = limits.maxOpen;
    auto pool = Pool::create(makeConnector(path), limits);
    if (Status st = pool->ping(); !st) {
        pool->close();
        return st.error().wrap("ping sqlite");
    }
    return pool;
}

}  // namespace qv::sql::sqlitedb
