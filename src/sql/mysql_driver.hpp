// Internal to the sql module: the MariaDB/MySQL backend classes behind sql/mysql.hpp. One
// client handle per connection; the pool guarantees one user at a time.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/driver.hpp"
#include "sql/mysql.hpp"

namespace qv::sql::mysqldb {

// "Error <n> (<sqlstate>): <message>", with the store's kinds.
Error mysqlError(unsigned errnum, const char* sqlstate, const char* message);
// True for errors after which the connection cannot be trusted (lost, gone away).
bool breaksConnection(unsigned errnum);

// Times as the server exchanges them: wall clock of the process's local zone. The zero time
// is the zero date and back.
MYSQL_TIME toLocalMysqlTime(Time t);
Time fromLocalMysqlTime(const MYSQL_TIME& t);

class MysqlConnection final : public driver::Connection {
public:
    static Result<std::unique_ptr<MysqlConnection>> open(const Target& target);
    explicit MysqlConnection(MYSQL* m) : m_(m) {}
    ~MysqlConnection() override;

    Result<std::unique_ptr<driver::Statement>> prepare(std::string_view sql) override;
    Status begin() override;
    Status commit() override;
    Status rollback() override;
    Status ping() override;
    // False once an error broke the connection, or when the server has closed it (or sent
    // something nobody asked for) while it sat idle.
    bool usable() const override;

    MYSQL* handle() const { return m_; }
    // The connection's last error; marks the connection broken when it is of that sort.
    Error lastError();
    Error statementError(MYSQL_STMT* stmt);

private:
    Status run(std::string_view sql);
    Status setUpSession();
    MYSQL* m_;
    bool broken_ = false;
};

class MysqlStatement final : public driver::Statement {
public:
    // `reads`: the text only reads, so running it leaves the write generation alone.
    MysqlStatement(MysqlConnection& conn, MYSQL_STMT* stmt, bool reads = false);
    ~MysqlStatement() override;

    int numInput() const override { return static_cast<int>(mysql_stmt_param_count(stmt_)); }
    Result<ExecResult> exec(std::span<const Value> args) override;
    Result<std::unique_ptr<driver::RowSource>> query(std::span<const Value> args) override;

    MysqlConnection& conn() const { return conn_; }
    MYSQL_STMT* handle() const { return stmt_; }

private:
    Status execute(std::span<const Value> args);
    MysqlConnection& conn_;
    MYSQL_STMT* stmt_;
    bool reads_ = false;
};

// The rows of the statement's last execution, read into client memory; the statement is reset
// when the source goes.
Result<std::unique_ptr<driver::RowSource>> openMysqlRows(MysqlStatement& stmt);

// For the few statements the server will not prepare: run through the text protocol, without
// arguments and without rows.
class MysqlTextStatement final : public driver::Statement {
public:
    MysqlTextStatement(MysqlConnection& conn, std::string sql, Error prepareError)
        : conn_(conn), sql_(std::move(sql)), prepareError_(std::move(prepareError)) {}

    int numInput() const override { return 0; }
    Result<ExecResult> exec(std::span<const Value> args) override;
    Result<std::unique_ptr<driver::RowSource>> query(std::span<const Value> args) override;

private:
    MysqlConnection& conn_;
    std::string sql_;
    Error prepareError_;
};

}  // namespace qv::sql::mysqldb
