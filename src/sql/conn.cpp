#include "sql/conn.hpp"

#include "sql/conn_detail.hpp"

namespace qv::sql {

Conn::Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<ExecResult> Conn::execArgs(std::string_view sql, std::span<const Value> args) {
    return detail::execOn(lease_->conn(), sql, args);
}

Result<Rows> Conn::queryArgs(std::string_view sql, std::span<const Value> args) {
    return detail::queryOn(lease_, sql, args);
}

Result<Row> Conn::queryRowArgs(std::string_view sql, std::span<const Value> args) {
    return detail::firstRow(queryArgs(sql, args));
}

Result<Stmt> Conn::prepare(std::string_view sql) {
    auto entry = lease_->conn().statement(sql);
    if (!entry) return entry.error();
    return Stmt(lease_, std::make_shared<detail::StmtUse>(std::move(entry).value()));
}

Result<Tx> Conn::begin() {
    if (Status st = lease_->conn().begin(); !st) return st.error();
    return Tx(lease_);
}

Stmt::Stmt(std::shared_ptr<detail::Lease> lease, std::shared_ptr<detail::StmtUse> use)
    : lease_(std::move(lease)), use_(std::move(use)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

int Stmt::numInput() const { return use_->stmt().numInput(); }

// Rows of this statement share its StmtUse; while they are open the statement is theirs.
Status Stmt::checkFree() const {
    if (use_.use_count() > 1) return Error("sql: statement has open rows; close them first");
    return Status::Ok();
}

Result<ExecResult> Stmt::execArgs(std::span<const Value> args) {
    if (Status st = checkFree(); !st) return st.error();
    return detail::gated(lease_->conn(), use_->writes(), [&] { return detail::execStmt(use_->stmt(), args); });
}

Result<Rows> Stmt::queryArgs(std::span<const Value> args) {
    if (Status st = checkFree(); !st) return st.error();
    return detail::queryStmt(lease_, use_, args);
}

Result<Row> Stmt::queryRowArgs(std::span<const Value> args) { return detail::firstRow(queryArgs(args)); }

}  // namespace qv::sql
