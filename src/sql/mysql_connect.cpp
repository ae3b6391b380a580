#include <fmt/format.h>

#include "sql/mysql.hpp"
#include "sql/mysql_driver.hpp"
#include "util/capacity.hpp"

namespace qv::sql::mysqldb {

namespace {

class MysqlConnector final : public driver::Connector {
public:
    explicit MysqlConnector(Target target) : target_(std::move(target)) {}
    Result<std::unique_ptr<driver::Connection>> open() override {
        auto conn = MysqlConnection::open(target_);
        if (!conn) return conn.error();
        return std::unique_ptr<driver::Connection>(std::move(conn).value());
    }
    Dialect dialect() const override { return Dialect::MySQL; }

private:
    const Target target_;
};

// The client library takes C strings: a NUL inside a field would silently cut it short.
Status checkTarget(const Target& t) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"host", &t.host}, {"user", &t.user}, {"password", &t.password}, {"database", &t.database}};
    for (const auto& [name, value] : fields) {
        if (value->find('\0') != std::string::npos) return Error(fmt::format("invalid {}: contains a NUL byte", name));
    }
    if (t.port < 1 || t.port > 65535) return Error(fmt::format("invalid port {}", t.port));
    return Status::Ok();
}

}  // namespace

PoolLimits defaultLimits() {
    PoolLimits limits;
    // Every HTTP worker and the background work, with a margin (the server side is cheap).
    limits.maxOpen = capacity::storeConnections() + 5;
    limits.maxIdle = 10;
    limits.maxLifetime = std::chrono::minutes(5);
    return limits;
}

std::unique_ptr<driver::Connector> makeConnector(Target target) {
    return std::make_unique<MysqlConnector>(std::move(target));
}

Result<std::shared_ptr<Pool>> Open(const Target& target, PoolLimits limits) {
    if (Status st = checkTarget(target); !st) return st.error();
    return Pool::create(makeConnector(target), limits);
}

}  // namespace qv::sql::mysqldb
