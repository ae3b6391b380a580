// The SQLite store: a Pool whose connections run the store's MySQL-dialect SQL unchanged.
// Each connection rewrites statements when it prepares them (sql/sqlite_rewrite.hpp), binds
// time arguments as canonical UTC text, reads texts back as times by the column's declared
// type or by their look (sql/row.hpp), and carries least, power, timestampdiff and concat, and
// the switch of the store's triggers for a batch (sql/sqlite_trigger_switch.hpp).
// Per connection: WAL journal, 10 000 ms busy time-out, foreign keys on, synchronous NORMAL.
// Transactions begin IMMEDIATE: the write lock is taken (waiting under the busy time-out) at
// BEGIN, so a read-then-write transaction never fails at its first write. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "sql/driver.hpp"
#include "sql/pool.hpp"

namespace qv::sql::sqlitedb {

inline constexpr int kBusyTimeoutMs = 10000;

// Opens the pool on the file at `path` (created when missing; its folder is not) and checks it
// by opening a first connection. The path is a plain file name: no URI options. ":memory:" or a
// path containing "mode=memory" gives 1 open / 1 idle connection, any other 4 / 4.
// Errors: "open sqlite: …", "ping sqlite: …" (the pool is closed then).
Result<std::shared_ptr<Pool>> Connect(const std::string& path);

// The connector behind Connect, for pools with other limits (tests, tools).
std::unique_ptr<driver::Connector> makeConnector(std::string path);

}  // namespace qv::sql::sqlitedb
