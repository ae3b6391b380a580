/*
 * Turns one stored cell into the C++ type a caller asks for. A getter checks the index, tries the
 * kinds it can convert, parses text where that makes sense, and otherwise ends in an error that
 * names the column. The typed readInto overloads, which scan() uses, pass through these getters
 * and leave the destination untouched on failure. Cells, names and time rules come from the
 * derived class through virtual calls, so the same conversions serve a live result set and a kept
 * Row.
 */
#include "sql/row.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "sql/driver.hpp"
#include "util/text.hpp"

namespace qv::sql {

namespace {

// Exact spellings only, with no trimming or case folding: "True" is accepted, while "tRUE", "yes"
// and "2" give nullopt.
std::optional<bool> parseBoolText(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

std::optional<double> parseFloatText(std::string_view s) {
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "1.5abc". A number too large for a double, such as "1e999", is refused through ec.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

}  // namespace

Status ColumnReader::checkColumn(int col) const {
    if (col < 0 || col >= width())
        return Error(fmt::format("sql: column index {} out of range ({} columns)", col, width()));
    return Status::Ok();
}

Error ColumnReader::columnError(int col, std::string_view what) const {
    const auto& n = names();
    // The name is looked up with its own bounds check, because names() may be empty or shorter
    // than the cells; the message then carries an empty quoted name.
    const std::string name = col >= 0 && col < static_cast<int>(n.size()) ? n[col] : std::string();
    return Error(fmt::format("sql: column {} {}: {}", col, text::quote(name), what));
}

Error ColumnReader::scanCountError(int given) const {
    return Error(fmt::format("sql: expected {} destination arguments in scan, not {}", width(), given));
}

// An index out of range answers false, not an error, so false alone does not prove that the column
// exists.
bool ColumnReader::isNull(int col) const { return col >= 0 && col < width() && cells()[col].isNull(); }

// Does not check the index: callers must have done so. Gives nullopt for a cell that is neither a
// time nor text, and for text when there are no time rules. The column goes along with the text
// because the rules may depend on it.
std::optional<Time> ColumnReader::timeOf(int col) const {
    const Value& v = cells()[col];
    if (const Time* t = v.asTime()) return *t;
    const driver::TextTimes* times = textTimes();
    if (v.kind() != Value::Kind::Text || !times) return std::nullopt;
    return times->fromText(col, v.textView());
}

// Bytes come back unchanged as a string, and the remaining kinds in their debugText form; NULL is
// the one kind that fails.
Result<std::string> ColumnReader::text(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    const Value& v = cells()[col];
    switch (v.kind()) {
        case Value::Kind::Text:
            return std::string(v.textView());
        case Value::Kind::Bytes:
            return v.asBytes()->data;
        case Value::Kind::Null:
            return columnError(col, "cannot read NULL as text");
        default:
            return debugText(v);
    }
}

Result<int64_t> ColumnReader::int64(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    const Value& v = cells()[col];
    if (const int64_t* i = v.asInt()) return *i;
    if (const bool* b = v.asBool()) return int64_t{*b ? 1 : 0};
    // The upper bound is exclusive because 9223372036854775808.0 is one more than the largest
    // int64, and casting it would be undefined. 3.0 reads as 3; 3.5, NaN and the infinities drop
    // through to the error at the end.
    if (const double* d = v.asFloat()) {
        // Only floats that hold a whole number inside the int64 range.
        if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<int64_t>(*d);
    }
    if (v.kind() == Value::Kind::Text) {
        if (auto n = text::parseInt64(v.textView())) return *n;
    }
    if (v.isNull()) return columnError(col, "cannot read NULL as an integer");
    return columnError(col, "cannot read " + text::quote(debugText(v)) + " as an integer");
}

Result<double> ColumnReader::float64(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    const Value& v = cells()[col];
    if (const double* d = v.asFloat()) return *d;
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    if (const int64_t* i = v.asInt()) return static_cast<double>(*i);
    if (const bool* b = v.asBool()) return *b ? 1.0 : 0.0;
    if (v.kind() == Value::Kind::Text) {
        if (auto d = parseFloatText(v.textView())) return *d;
    }
    if (v.isNull()) return columnError(col, "cannot read NULL as a number");
    return columnError(col, "cannot read " + text::quote(debugText(v)) + " as a number");
}

Result<bool> ColumnReader::boolean(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    const Value& v = cells()[col];
    if (const bool* b = v.asBool()) return *b;
    // An integer cell is true for anything but 0, so integer 2 is true while the text "2" is an
    // error. Floats are not converted at all, not even 1.0.
    if (const int64_t* i = v.asInt()) return *i != 0;
    if (v.kind() == Value::Kind::Text) {
        if (auto b = parseBoolText(v.textView())) return *b;
    }
    if (v.isNull()) return columnError(col, "cannot read NULL as a boolean");
    return columnError(col, "cannot read " + text::quote(debugText(v)) + " as a boolean");
}

Result<Bytes> ColumnReader::bytes(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    const Value& v = cells()[col];
    if (const Bytes* b = v.asBytes()) return *b;
    if (v.kind() == Value::Kind::Text) return Bytes{std::string(v.textView())};
    if (v.isNull()) return columnError(col, "cannot read NULL as bytes");
    return columnError(col, "cannot read " + text::quote(debugText(v)) + " as bytes");
}

Result<Time> ColumnReader::time(int col) const {
    if (auto st = checkColumn(col); !st) return st.error();
    // A NULL cell gives nullopt here as unreadable text does, so the two are told apart only
    // afterwards, for the message.
    if (auto t = timeOf(col)) return *t;
    const Value& v = cells()[col];
    if (v.isNull()) return columnError(col, "cannot read NULL as a time");
    return columnError(col, "cannot read " + text::quote(debugText(v)) + " as a time");
}

// Has no way to report an error: an index out of range gives a default Value. Use readInto(col,
// Value&) where that case must be noticed.
Value ColumnReader::value(int col) const {
    if (col < 0 || col >= width()) return Value();
    const Value& v = cells()[col];
    if (v.kind() == Value::Kind::Text) {
        if (auto t = timeOf(col)) return Value(*t);
        return Value(v.textView());  // owned: a borrowed cell lives only as long as its row
    }
    return v;
}

// Assigns only after success, so a failed read keeps what the destination held before.
template <class T>
static Status storeReadResult(Result<T> r, T& out) {
    if (!r) return r.error();
    out = std::move(r).value();
    return Status::Ok();
}

Status ColumnReader::readInto(int col, std::string& out) const {
    // Texts straight into the destination: no string made on the way.
    if (col >= 0 && col < width() && cells()[col].kind() == Value::Kind::Text) {
        out.assign(cells()[col].textView());
        return Status::Ok();
    }
    // NULL, other kinds and a bad index all go through text(), which makes the error where one is
    // due.
    return storeReadResult(text(col), out);
}
Status ColumnReader::readInto(int col, int64_t& out) const { return storeReadResult(int64(col), out); }
Status ColumnReader::readInto(int col, double& out) const { return storeReadResult(float64(col), out); }
Status ColumnReader::readInto(int col, bool& out) const { return storeReadResult(boolean(col), out); }
Status ColumnReader::readInto(int col, Bytes& out) const { return storeReadResult(bytes(col), out); }
Status ColumnReader::readInto(int col, Time& out) const { return storeReadResult(time(col), out); }

Status ColumnReader::readInto(int col, int& out) const {
    auto r = int64(col);
    if (!r) return r.error();
    // The check must come before the cast, which would silently change the number: with a 32-bit
    // int, 3000000000 is a valid int64 but is refused here.
    if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max())
        return columnError(col, fmt::format("{} does not fit an int", *r));
    out = static_cast<int>(*r);
    return Status::Ok();
}

// Unlike the typed overloads this one accepts NULL, so only a bad index fails.
Status ColumnReader::readInto(int col, Value& out) const {
    if (auto st = checkColumn(col); !st) return st;
    out = value(col);
    return Status::Ok();
}

// A text cell whose asText() is null only borrows its characters, and is rebuilt from its view as
// an owning one. The time rules are held by shared ownership, so time() still works once the
// source is gone.
Row::Row(std::vector<Value> cells, ColumnNames names, std::shared_ptr<const driver::TextTimes> times)
    : cells_(std::move(cells)), names_(std::move(names)), times_(std::move(times)) {
    // A kept row outlives the result set: borrowed texts become its own.
    for (Value& c : cells_)
        if (c.kind() == Value::Kind::Text && !c.asText()) c = Value(c.textView());
}

const std::vector<std::string>& Row::names() const {
    // Returned by reference, so the empty list has to outlive the call.
    static const std::vector<std::string> none;
    return names_ ? *names_ : none;
}

}  // namespace qv::sql
