/*
 * Runs prepared statements: MysqlParams turns the arguments into client bindings, execute() binds
 * and runs them, and exec() or query() then takes the outcome as counts or as rows. Both entry
 * points share execute(), so the write note and the error handling are the same for each. A result
 * set must be drained or handed to a row source before the connection can take another command.
 */
#include "sql/mysql_driver.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql::mysqldb {

namespace {

// Argument bindings and the buffers they point into, alive until the statement has run.
// Texts and bytes point into the caller's values, which outlive the call.
struct MysqlParams {
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> ints;
    std::vector<double> floats;
    std::vector<signed char> flags;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;

    // Each vector gets one slot per argument, whatever its kind, and never grows afterwards, so
    // the addresses set() stores in binds stay valid. A copy of this struct would still point into
    // the original.
    explicit MysqlParams(std::span<const Value> args)
        : binds(args.size()),
          ints(args.size()),
          floats(args.size()),
          flags(args.size()),
          times(args.size()),
          lengths(args.size()) {
        for (size_t i = 0; i < args.size(); ++i) set(i, args[i]);
    }

    void set(size_t i, const Value& v) {
        MYSQL_BIND& b = binds[i];
        switch (v.kind()) {
            case Value::Kind::Null:
                b.buffer_type = MYSQL_TYPE_NULL;
                break;
            case Value::Kind::Int:
                ints[i] = *v.asInt();
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                break;
            case Value::Kind::Float:
                floats[i] = *v.asFloat();
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &floats[i];
                break;
            case Value::Kind::Bool:
                flags[i] = *v.asBool() ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &flags[i];
                break;
            case Value::Kind::Text:
                b.buffer_type = MYSQL_TYPE_STRING;
                // An empty view may have a null data pointer, so "" stands in as a valid address.
                // The const_cast is needed because MYSQL_BIND serves input and output alike;
                // parameters are only read.
                b.buffer = const_cast<char*>(v.textView().data() ? v.textView().data() : "");
                // The length is passed explicitly, so the text needs no terminator and may contain
                // NUL bytes.
                lengths[i] = v.textView().size();
                b.buffer_length = lengths[i];
                b.length = &lengths[i];
                break;
            case Value::Kind::Bytes:
                b.buffer_type = MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char*>(v.asBytes()->data.data());
                lengths[i] = v.asBytes()->data.size();
                b.buffer_length = lengths[i];
                b.length = &lengths[i];
                break;
            case Value::Kind::Time:
                times[i] = toLocalMysqlTime(*v.asTime());
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times[i];
                break;
        }
    }
};

}  // namespace

MysqlStatement::MysqlStatement(MysqlConnection& conn, MYSQL_STMT* stmt, bool reads)
    : conn_(conn), stmt_(stmt), reads_(reads) {}

MysqlStatement::~MysqlStatement() { mysql_stmt_close(stmt_); }

Status MysqlStatement::execute(std::span<const Value> args) {
    // Binding records pointers only, and the values are read during mysql_stmt_execute, so params
    // has to live until that call returns.
    MysqlParams params(args);
    if (!args.empty() && mysql_stmt_bind_param(stmt_, params.binds.data()) != 0) return conn_.statementError(stmt_);
    const bool failed = mysql_stmt_execute(stmt_) != 0;
    // Outside a transaction the write is committed by now; a failed one counts too.
    if (!reads_) noteWrite();
    if (failed) return conn_.statementError(stmt_);
    return Status::Ok();
}

Result<ExecResult> MysqlStatement::exec(std::span<const Value> args) {
    if (Status st = execute(args); !st) return st.error();
    ExecResult r;
    // A field count above zero means the statement yields a result set. The counts in r then keep
    // their defaults.
    if (mysql_stmt_field_count(stmt_) > 0) {
        // A statement with rows run for its effect: drain them so the connection stays in step.
        if (mysql_stmt_store_result(stmt_) != 0) return conn_.statementError(stmt_);
        mysql_stmt_free_result(stmt_);
        return r;
    }
    r.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
    r.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt_));
    return r;
}

Result<std::unique_ptr<driver::RowSource>> MysqlStatement::query(std::span<const Value> args) {
    if (Status st = execute(args); !st) return st.error();
    // The returned source refers to this statement and resets it when destroyed, so it has to go
    // before the statement does.
    return openMysqlRows(*this);
}

}  // namespace qv::sql::mysqldb
