/*
 * Steps through a driver's result set while holding the connection and statement it needs.
 * queryStmt() builds the State, next() refills its single row buffer, and close() releases
 * everything at the end, on an error or on request. Status and column names survive closing, the
 * cells do not.
 */
#include "sql/rows.hpp"

#include "sql/conn_detail.hpp"
#include "sql/errors.hpp"

namespace qv::sql {

struct Rows::State {
    // Declared in release order reversed: the source resets the statement before the
    // statement is freed, and both go before the connection returns to the pool.
    detail::LeasePtr lease;
    std::shared_ptr<detail::StmtUse> use;
    std::unique_ptr<driver::RowSource> source;
    std::shared_ptr<const driver::TextTimes> times;
    ColumnNames names;  // as of the last row: a re-prepared statement may change them
    std::vector<Value> row;
    Status status;
    bool open = true;
};

namespace {
const std::vector<std::string> kNoColumnNames;
const std::vector<Value> kNoCells;
}  // namespace

// The special members are defined here because State is incomplete in the header. A moved-from
// Rows has a null s_, which is why the methods test it.
Rows::Rows(std::unique_ptr<State> state) : s_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
    if (!s_ || !s_->open) return false;
    auto more = s_->source->next(s_->row);
    if (more.ok() && *more) {
        // Taken again for each row, so that names and time rules match the cells just read.
        s_->names = s_->source->columnNames();
        s_->times = s_->source->textTimes();
        return true;
    }
    // Stored before close(), which leaves status alone; at a normal end it stays OK.
    if (!more.ok()) s_->status = more.error();
    close();
    return false;
}

const Status& Rows::status() const {
    static const Status ok;
    return s_ ? s_->status : ok;
}

const std::vector<std::string>& Rows::columns() const { return names(); }

Row Rows::row() const {
    if (!s_) return Row({}, nullptr, nullptr);
    return Row(s_->row, s_->names, s_->times);
}

Row Rows::takeRow() && {
    if (!s_) return Row({}, nullptr, nullptr);
    // The Row must be built before close(): its constructor copies borrowed texts while the source
    // still exists.
    Row row(std::move(s_->row), s_->names, s_->times);
    close();
    return row;
}

void Rows::close() {
    if (!s_ || !s_->open) return;
    s_->open = false;
    // Cells may point into the source, so they go first. An empty row also makes width() 0, and
    // getters then report a column out of range.
    s_->row.clear();
    s_->source.reset();
    s_->use.reset();
    s_->lease.reset();
}

const std::vector<Value>& Rows::cells() const { return s_ ? s_->row : kNoCells; }
const std::vector<std::string>& Rows::names() const {
    if (!s_) return kNoColumnNames;
    return s_->names ? *s_->names : kNoColumnNames;
}
const driver::TextTimes* Rows::textTimes() const { return s_ ? s_->times.get() : nullptr; }

namespace detail {

Result<Rows> queryStmt(const LeasePtr& lease, std::shared_ptr<StmtUse> use, std::span<const Value> args) {
    if (Status st = checkArgCount(use->stmt(), args.size()); !st) return st.error();
    auto source = gated(lease->conn(), use->writes(), [&] { return use->stmt().query(args); });
    if (!source) return source.error();
    auto state = std::make_unique<Rows::State>();
    state->lease = lease;
    state->use = std::move(use);
    state->source = std::move(source).value();
    state->times = state->source->textTimes();
    // Set before the first row, so columns() also works on an empty result.
    state->names = state->source->columnNames();
    return Rows(std::move(state));
}

Result<Row> firstRow(Result<Rows> rows) {
    if (!rows) return rows.error();
    if (!rows->next()) {
        // next() answers false for a failure too, so status() must be asked before reporting that
        // there are no rows.
        if (!rows->status()) return rows->status().error();
        return Error("sql: no rows in result set", kNoRows);
    }
    return std::move(*rows).takeRow();
}

}  // namespace detail
}  // namespace qv::sql
