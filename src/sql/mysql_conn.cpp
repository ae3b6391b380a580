/*
 * Opens and drives one client handle: open() sets the options, connects and prepares the session,
 * and prepare() then hands out statements that borrow the connection. Failures pass through
 * lastError or statementError, which build the Error and set broken_ when the link itself is gone.
 * usable() combines that flag with a look at the socket. Commits and text-protocol statements also
 * call noteWrite, whether or not they succeeded.
 */
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <fmt/format.h>

#include <mutex>

#include "sql/errors.hpp"
#include "sql/mysql_driver.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql::mysqldb {

namespace {

// mysql_init is not thread-safe until the library is set up once.
void initMysqlLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

Error mysqlError(unsigned errnum, const char* sqlstate, const char* message) {
    // A null or empty SQLSTATE becomes HY000, the general error state, and a null message becomes
    // empty text, so the format keeps its shape.
    std::string msg =
        fmt::format("Error {} ({}): {}", errnum, sqlstate && *sqlstate ? sqlstate : "HY000", message ? message : "");
    switch (errnum) {
        case ER_DUP_ENTRY:
        case ER_DUP_ENTRY_WITH_KEY_NAME:
            return Error(std::move(msg), kDuplicate);
        case ER_LOCK_WAIT_TIMEOUT:
        case ER_LOCK_DEADLOCK:
            return Error(std::move(msg), kBusy);
        case ER_BAD_DB_ERROR:
            return Error(std::move(msg), kUnknownDatabase);
        default:
            return Error(std::move(msg));
    }
}

bool breaksConnection(unsigned errnum) {
    // The CR_ codes are raised by the client library, the ER_ codes are sent by the server.
    // Commands out of sync belongs here although the socket may be alive: client and server no
    // longer agree on whose turn it is.
    return errnum == CR_SERVER_GONE_ERROR || errnum == CR_SERVER_LOST || errnum == CR_CONNECTION_ERROR ||
           errnum == CR_CONN_HOST_ERROR || errnum == CR_COMMANDS_OUT_OF_SYNC || errnum == ER_CONNECTION_KILLED ||
           errnum == ER_SERVER_SHUTDOWN || errnum == CR_SERVER_LOST_EXTENDED;
}

Error MysqlConnection::lastError() {
    const unsigned n = mysql_errno(m_);
    if (breaksConnection(n)) broken_ = true;
    return mysqlError(n, mysql_sqlstate(m_), mysql_error(m_));
}

Error MysqlConnection::statementError(MYSQL_STMT* stmt) {
    // Statement errors are kept on the statement handle, not on the connection, so they must be
    // read before mysql_stmt_close frees it.
    const unsigned n = mysql_stmt_errno(stmt);
    if (breaksConnection(n)) broken_ = true;
    return mysqlError(n, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Result<std::unique_ptr<MysqlConnection>> MysqlConnection::open(const Target& target) {
    initMysqlLibrary();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return Error("mysql: out of memory");
    // Ownership passes to conn before anything can fail, so each early return below closes the
    // handle. lastError still reads from it safely, since the returned Error is built before conn
    // is destroyed.
    auto conn = std::make_unique<MysqlConnection>(m);

    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    const unsigned connectTimeout = static_cast<unsigned>(target.connectTimeout.count());
    const unsigned readTimeout = static_cast<unsigned>(target.readTimeout.count());
    const my_bool off = 0;
    // Options take effect only when set between mysql_init and mysql_real_connect. Without the
    // forced protocol, the client library would take "localhost" to mean the Unix socket.
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    // A server that stops reading (its buffers full) holds a large write as long as one that
    // stops answering holds a read.
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &readTimeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A server may otherwise ask the client to upload any local file.
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    // A silent reconnect would drop the open transaction, the prepared statements and the settings
    // made by setUpSession.
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);

    const char* db = target.database.empty() ? nullptr : target.database.c_str();
    if (!mysql_real_connect(m, target.host.c_str(), target.user.c_str(), target.password.c_str(), db,
                            static_cast<unsigned>(target.port), nullptr, 0)) {
        return conn->lastError();
    }
    if (Status st = conn->setUpSession(); !st) return st.error();
    return conn;
}

// The collation the schema's tables use, and (on servers older than MariaDB 10.10 / MySQL 8)
// no implicit DEFAULT/ON UPDATE CURRENT_TIMESTAMP on the first TIMESTAMP column of a table.
Status MysqlConnection::setUpSession() {
    // The charset option given before connecting names only the character set; this statement also
    // fixes the collation.
    if (Status st = run("SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"); !st) return st;
    if (Status st = run("SELECT @@SESSION.explicit_defaults_for_timestamp"); !st) return Status::Ok();
    // The result has to be taken and freed before the next run(), or the connection reports
    // commands out of sync.
    MYSQL_RES* res = mysql_store_result(m_);
    bool off = false;
    if (res) {
        MYSQL_ROW row = mysql_fetch_row(res);
        off = row && row[0] && std::string_view(row[0]) == "0";
        mysql_free_result(res);
    }
    // Servers that do not know the variable, or refuse the change, keep their own behaviour.
    if (off) (void)run("SET SESSION explicit_defaults_for_timestamp = 1");
    return Status::Ok();
}

MysqlConnection::~MysqlConnection() { mysql_close(m_); }

Status MysqlConnection::run(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return lastError();
    return Status::Ok();
}

Result<std::unique_ptr<driver::Statement>> MysqlConnection::prepare(std::string_view sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (!stmt) return lastError();
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        // The number and the Error are both taken before the close, which destroys the handle they
        // come from.
        const unsigned n = mysql_stmt_errno(stmt);
        Error err = statementError(stmt);
        mysql_stmt_close(stmt);
        // The server knows the statement but not in prepared form. The text fallback keeps err, to
        // return it for calls it cannot serve: those with arguments, or query().
        if (n == ER_UNSUPPORTED_PS)
            return std::unique_ptr<driver::Statement>(
                std::make_unique<MysqlTextStatement>(*this, std::string(sql), err));
        return err;
    }
    const my_bool on = 1;
    // Makes mysql_stmt_store_result work out the longest value of each column, from which
    // MysqlRowSource::start sizes its buffers. It has to be set before the result is stored.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    // Texts opening with another keyword count as writes. A read that starts with WITH therefore
    // calls noteWrite needlessly, which is the harmless direction to err in.
    const bool reads = startsWithKeyword(sql, {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN"});
    return std::unique_ptr<driver::Statement>(std::make_unique<MysqlStatement>(*this, stmt, reads));
}

Status MysqlConnection::begin() { return run("START TRANSACTION"); }

Status MysqlConnection::commit() {
    const bool failed = mysql_commit(m_) != 0;
    // Noted even when the commit reports failure: if the connection drops before the reply
    // arrives, the server may already have committed.
    noteWrite();
    if (failed) return lastError();
    return Status::Ok();
}

Status MysqlConnection::rollback() {
    if (mysql_rollback(m_) != 0) return lastError();
    return Status::Ok();
}

Status MysqlConnection::ping() {
    if (mysql_ping(m_) != 0) return lastError();
    return Status::Ok();
}

bool MysqlConnection::usable() const {
    if (broken_) return false;
    const my_socket fd = mysql_get_socket(m_);
    if (fd < 0) return false;
    // Between statements the server has nothing to say: readable means closed (or an error
    // packet before closing, as after wait_timeout).
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes poll return at once. Only 0, nothing pending, counts as usable; 1
    // (readable or hung up) and -1 (poll failed) do not.
    return ::poll(&p, 1, 0) == 0;
}

Result<ExecResult> MysqlTextStatement::exec(std::span<const Value> args) {
    if (!args.empty()) return prepareError_;
    const bool failed = mysql_real_query(conn_.handle(), sql_.data(), sql_.size()) != 0;
    noteWrite();
    if (failed) return conn_.lastError();
    ExecResult r;
    // Rows that come back are fetched and dropped, because an unread result would block the next
    // command. The counts are filled in only when there is no result set.
    if (MYSQL_RES* res = mysql_store_result(conn_.handle())) {
        mysql_free_result(res);
    } else {
        r.rowsAffected = static_cast<int64_t>(mysql_affected_rows(conn_.handle()));
        r.lastInsertId = static_cast<int64_t>(mysql_insert_id(conn_.handle()));
    }
    return r;
}

Result<std::unique_ptr<driver::RowSource>> MysqlTextStatement::query(std::span<const Value>) { return prepareError_; }

}  // namespace qv::sql::mysqldb
