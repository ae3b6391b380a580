// Typed reading of result columns, shared by Rows (the current row) and Row (one row kept).
//
// Typed getters read what is stored: text() of a column holding "2024-01-02T10:00:00Z" is that
// text; time() turns it into a time by the backend's rules (SQLite: declared DATE/DATETIME/
// TIMESTAMP forms, then any text that looks like a time). value() is the generic view, in which
// such texts are times. Getters fail (never throw) on a NULL, a column out of range, or a value
// that does not convert; scan() into std::optional<T> reads NULL as nullopt.
// Not thread-safe; a Row is a plain copyable value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sql/driver.hpp"
#include "sql/value.hpp"
#include "util/result.hpp"

namespace qv::sql {

class ColumnReader {
public:
    virtual ~ColumnReader() = default;

    int width() const { return static_cast<int>(cells().size()); }
    bool isNull(int col) const;
    Result<std::string> text(int col) const;
    Result<int64_t> int64(int col) const;
    Result<double> float64(int col) const;
    Result<bool> boolean(int col) const;
    Result<Bytes> bytes(int col) const;
    Result<Time> time(int col) const;
    Value value(int col) const;

    Status readInto(int col, std::string& out) const;
    Status readInto(int col, int64_t& out) const;
    Status readInto(int col, int& out) const;
    Status readInto(int col, double& out) const;
    Status readInto(int col, bool& out) const;
    Status readInto(int col, Bytes& out) const;
    Status readInto(int col, Time& out) const;
    Status readInto(int col, Value& out) const;
    template <class T>
    Status readInto(int col, std::optional<T>& out) const {
        if (auto st = checkColumn(col); !st) return st;
        if (isNull(col)) {
            out.reset();
            return Status::Ok();
        }
        T v{};
        if (auto st = readInto(col, v); !st) return st;
        out = std::move(v);
        return Status::Ok();
    }

    // Reads the columns in order into `out...`; their number must equal width().
    template <class... T>
    Status scan(T&... out) const {
        if (static_cast<int>(sizeof...(T)) != width()) return scanCountError(static_cast<int>(sizeof...(T)));
        Status st;
        int col = 0;
        ((st.ok() ? (void)(st = readInto(col++, out)) : void()), ...);
        return st;
    }

protected:
    virtual const std::vector<Value>& cells() const = 0;
    virtual const std::vector<std::string>& names() const = 0;
    virtual const driver::TextTimes* textTimes() const = 0;

private:
    Status checkColumn(int col) const;
    Error columnError(int col, std::string_view what) const;
    Error scanCountError(int given) const;
    std::optional<Time> timeOf(int col) const;
};

// One row kept after its result set closed (queryRow).
class Row final : public ColumnReader {
public:
    Row(std::vector<Value> cells, ColumnNames names, std::shared_ptr<const driver::TextTimes> times);
    const std::vector<std::string>& columns() const { return names(); }

protected:
    const std::vector<Value>& cells() const override { return cells_; }
    const std::vector<std::string>& names() const override;
    const driver::TextTimes* textTimes() const override { return times_.get(); }

private:
    std::vector<Value> cells_;
    ColumnNames names_;
    std::shared_ptr<const driver::TextTimes> times_;
};

}  // namespace qv::sql
