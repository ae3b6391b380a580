// The MariaDB/MySQL store: a Pool whose connections run the store's MySQL-dialect SQL as
// written, through MariaDB Connector/C prepared statements.
//
// Per connection: TCP only; host, user, password and database handed to the client library as
// separate fields (no connection text to parse or inject into); character set utf8mb4 with
// collation utf8mb4_unicode_ci; LOAD DATA LOCAL off; explicit_defaults_for_timestamp switched
// on for the session where the server still defaults it off. Affected-row counts are the rows
// actually changed (no CLIENT_FOUND_ROWS). Times are sent and read as wall-clock times of the
// process's local zone; DATE/DATETIME/TIMESTAMP columns come back as times, the zero date as
// the zero time. Result sets are read into client memory at execution, so other statements may
// run on the same connection while rows are open. Errors: duplicate keys have kind "duplicate"
// and read "Error 1062 (23000): Duplicate entry …"; lock-wait time-outs and deadlocks "busy".
// Thread-safe as the pool is.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sql/driver.hpp"
#include "sql/pool.hpp"

namespace qv::sql::mysqldb {

struct Target {
    std::string host;  // name or address; "localhost" is a name like any other here
    int64_t port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: no default database
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds readTimeout{30};  // also the write time-out
};

// 25 open, 10 idle, each connection retired 5 minutes after it was opened.
PoolLimits defaultLimits();

// The pool on `target`; no connection is made yet. Errors: settings no server could take
// (a NUL byte in a field, a port outside 1..65535).
Result<std::shared_ptr<Pool>> Open(const Target& target, PoolLimits limits = defaultLimits());

// The connector behind Open, for pools with other limits (tests, tools).
std::unique_ptr<driver::Connector> makeConnector(Target target);

}  // namespace qv::sql::mysqldb
