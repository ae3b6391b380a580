/*
 * Turns the result of an executed prepared statement into rows of Value. start() stores the whole
 * result on the client, picks a Column kind for each field and binds the fields to buffers inside
 * cols_; each next() has the library fill those buffers, and read() converts them cell by cell.
 * The buffers are reused from row to row, so read() copies texts and bytes out. The source borrows
 * the MysqlStatement, which must outlive it.
 */
#include <algorithm>
#include <limits>

#include "sql/mysql_driver.hpp"

namespace qv::sql::mysqldb {

namespace {

// DECIMAL is left out on purpose of exactness: it falls through to the text branch of start() and
// keeps its digits, where a double could round them.
bool isIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// TIME is absent because it holds a time of day or a duration without a date; it is delivered as
// text.
bool isTimeType(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}

// Byte strings: the binary character set on a string or blob column (DECIMAL and TIME carry
// that set too, but are texts).
bool isBinaryType(const MYSQL_FIELD& f) {
    // Character set number 63 is "binary". The type alone cannot decide, because TEXT columns are
    // reported with the blob types as well: a BLOB carries 63 and becomes Bytes, a utf8mb4 TEXT
    // carries another number and becomes Text.
    constexpr unsigned kBinaryCharset = 63;
    switch (f.type) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_GEOMETRY:
            return f.charsetnr == kBinaryCharset;
        case MYSQL_TYPE_BIT:
            return true;
        default:
            return false;
    }
}

class MysqlNoTextTimes final : public driver::TextTimes {
public:
    std::optional<Time> fromText(int, std::string_view) const override { return std::nullopt; }
};

// Texts stay texts: only the server's own time columns are times.
const std::shared_ptr<const driver::TextTimes>& mysqlNoTextTimes() {
    static const std::shared_ptr<const driver::TextTimes> none = std::make_shared<MysqlNoTextTimes>();
    return none;
}

// One run of a query: the whole result is in client memory; frees it when done.
class MysqlRowSource final : public driver::RowSource {
public:
    explicit MysqlRowSource(MysqlStatement& stmt) : stmt_(stmt) {}
    ~MysqlRowSource() override {
        // The metadata is a separate allocation from the stored rows, so both are released. The
        // statement handle stays open, as MysqlStatement owns it and may execute again.
        if (meta_) mysql_free_result(meta_);
        mysql_stmt_free_result(stmt_.handle());
    }

    Status start() {
        MYSQL_STMT* st = stmt_.handle();
        // Storing comes before reading the metadata because it is the step that computes
        // max_length, used below for the buffer sizes.
        if (mysql_stmt_store_result(st) != 0) return stmt_.conn().statementError(st);
        meta_ = mysql_stmt_result_metadata(st);
        // No metadata means the statement produces no result set. cols_ then stays empty, nothing
        // is bound, and next() reports the end at once.
        const unsigned n = meta_ ? mysql_num_fields(meta_) : 0;
        const MYSQL_FIELD* fields = meta_ ? mysql_fetch_fields(meta_) : nullptr;
        std::vector<std::string> names;
        // Both vectors get their final size before the loop takes addresses inside them. Resizing
        // cols_ later would leave the binds pointing at freed memory.
        cols_.resize(n);
        binds_.assign(n, MYSQL_BIND{});
        for (unsigned i = 0; i < n; ++i) {
            const MYSQL_FIELD& f = fields[i];
            names.emplace_back(f.name ? f.name : "", f.name_length);
            Column& c = cols_[i];
            MYSQL_BIND& b = binds_[i];
            b.is_null = &c.isNull;
            b.length = &c.length;
            b.error = &c.error;
            if (f.type == MYSQL_TYPE_NULL) {
                c.kind = Column::Null;
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if (isIntegerType(f.type)) {
                c.kind = Column::Int;
                c.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &c.i;
                b.is_unsigned = c.isUnsigned;
            } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
                c.kind = Column::Float;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &c.d;
            } else if (isTimeType(f.type)) {
                c.kind = Column::Time;
                b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
                b.buffer = &c.t;
            } else {
                c.kind = isBinaryType(f) ? Column::Bytes : Column::Text;
                // max_length is 0 when each value is empty or NULL; one byte keeps the buffer
                // real.
                c.buf.resize(std::max<unsigned long>(f.max_length, 1));
                b.buffer_type = c.kind == Column::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
                b.buffer = c.buf.data();
                b.buffer_length = c.buf.size();
            }
        }
        names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
        if (n > 0 && mysql_stmt_bind_result(st, binds_.data()) != 0) return stmt_.conn().statementError(st);
        return Status::Ok();
    }

    Result<bool> next(std::vector<Value>& row) override {
        if (cols_.empty()) return false;
        MYSQL_STMT* st = stmt_.handle();
        const int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) return false;
        // Only 1 is an error. MYSQL_DATA_TRUNCATED is let through, because read() notices a value
        // longer than its buffer and fetches it again.
        if (rc == 1) return stmt_.conn().statementError(st);
        row.resize(cols_.size());
        for (size_t i = 0; i < cols_.size(); ++i) {
            auto cell = read(static_cast<unsigned>(i));
            if (!cell) return cell.error();
            row[i] = std::move(cell).value();
        }
        return true;
    }

    ColumnNames columnNames() const override { return names_; }
    std::shared_ptr<const driver::TextTimes> textTimes() const override { return mysqlNoTextTimes(); }

private:
    // Landing place for one column of the current row. The library writes isNull, error, length
    // and the value member chosen by kind through the pointers set in start(), so a Column must
    // not move while bound.
    struct Column {
        enum Kind { Null, Int, Float, Time, Text, Bytes } kind = Null;
        my_bool isNull = 0;
        my_bool error = 0;
        bool isUnsigned = false;
        unsigned long length = 0;
        long long i = 0;
        double d = 0;
        MYSQL_TIME t{};
        std::string buf;
    };

    Result<Value> read(unsigned col) {
        Column& c = cols_[col];
        if (c.isNull || c.kind == Column::Null) return Value();
        switch (c.kind) {
            case Column::Int:
                // Value holds signed 64-bit integers, so larger unsigned ones are returned as
                // decimal text. For example 18446744073709551615 lies in i as -1; cast back it
                // exceeds 9223372036854775807 and becomes the text "18446744073709551615", while
                // 42 stays an Int.
                if (c.isUnsigned && static_cast<unsigned long long>(c.i) >
                                        static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
                    return Value(std::to_string(static_cast<unsigned long long>(c.i)));
                return Value(static_cast<int64_t>(c.i));
            case Column::Float:
                return Value(c.d);
            case Column::Time:
                return Value(fromLocalMysqlTime(c.t));
            default:
                break;
        }
        std::string data;
        // length is the full size of the value, even if less was copied. With a 10-byte buffer and
        // a length of 25, the else branch makes data 25 bytes long and reads the column again from
        // offset 0.
        if (c.length <= c.buf.size()) {
            data.assign(c.buf.data(), c.length);
        } else {
            // Longer than the sizes measured at store time: fetch the column whole.
            data.resize(c.length);
            MYSQL_BIND b{};
            b.buffer_type = binds_[col].buffer_type;
            b.buffer = data.data();
            b.buffer_length = data.size();
            unsigned long len = 0;
            b.length = &len;
            if (mysql_stmt_fetch_column(stmt_.handle(), &b, col, 0) != 0)
                return stmt_.conn().statementError(stmt_.handle());
        }
        if (c.kind == Column::Bytes) return Value(sql::Bytes{std::move(data)});
        return Value(std::move(data));
    }

    MysqlStatement& stmt_;
    MYSQL_RES* meta_ = nullptr;
    std::vector<Column> cols_;
    std::vector<MYSQL_BIND> binds_;
    ColumnNames names_;
};

}  // namespace

Result<std::unique_ptr<driver::RowSource>> openMysqlRows(MysqlStatement& stmt) {
    auto source = std::make_unique<MysqlRowSource>(stmt);
    // When start() fails, destroying source frees whatever was already stored; the error has been
    // copied out by then.
    if (Status st = source->start(); !st) return st.error();
    return std::unique_ptr<driver::RowSource>(std::move(source));
}

}  // namespace qv::sql::mysqldb
