// The dynamic value that templates read: null, bool, integer, float, text, trusted texts
// (HTML, script, URL, CSS), a time with its zone, list, map (sorted by key) and record
// (named fields in declared order). Copies are cheap: texts, lists, maps and records are
// shared and immutable once built, so one Value may be read by many renders at once.
//
//   Value row = Value::record({{"ID", 7}, {"Subject", "Hi"}, {"Labels", Value::list({...})}});
//
// Trusted kinds are inserted unescaped in their matching page context: only mark text
// trusted when it was produced by a sanitiser or by this system's own code.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.hpp"

namespace date {
class time_zone;
}

namespace qv::tmpl {

// A time and the zone it is shown in (null: UTC).
struct ZonedTime {
    qv::Time t{};
    const date::time_zone* zone = nullptr;
};

class Value;
using Entry = std::pair<std::string, Value>;

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Float, String, HTML, JS, URL, CSS, Time, List, Map, Record };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
    noexcept : kind_(Kind::Int) { u_.i = static_cast<int64_t>(i); }
    Value(double d) noexcept : kind_(Kind::Float) { u_.d = d; }
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(std::string s);
    Value(qv::Time t) noexcept : kind_(Kind::Time) { u_.t = ZonedTime{t, nullptr}; }
    Value(ZonedTime t) noexcept : kind_(Kind::Time) { u_.t = t; }
    Value(std::vector<Value> list);
    template <typename T>
    Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

    static Value html(std::string s) { return trusted(Kind::HTML, std::move(s)); }
    static Value js(std::string s) { return trusted(Kind::JS, std::move(s)); }
    static Value url(std::string s) { return trusted(Kind::URL, std::move(s)); }
    static Value css(std::string s) { return trusted(Kind::CSS, std::move(s)); }
    static Value list(std::initializer_list<Value> items) { return Value(std::vector<Value>(items)); }
    // A map keeps its keys sorted; a repeated key keeps the later value.
    static Value map(std::vector<Entry> entries);
    static Value map(std::initializer_list<Entry> entries) { return map(std::vector<Entry>(entries)); }
    // A record keeps its fields in the order given.
    static Value record(std::vector<Entry> fields);
    static Value record(std::initializer_list<Entry> fields) { return record(std::vector<Entry>(fields)); }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isText() const { return kind_ >= Kind::String && kind_ <= Kind::CSS; }
    bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

    // Accessors assume the matching kind (check kind() first).
    bool boolean() const { return u_.b; }
    int64_t integer() const { return u_.i; }
    double real() const { return u_.d; }
    const std::string& text() const { return *static_cast<const std::string*>(p_.get()); }
    const ZonedTime& time() const { return u_.t; }
    const std::vector<Value>& items() const { return *static_cast<const std::vector<Value>*>(p_.get()); }
    const std::vector<Entry>& entries() const { return *static_cast<const std::vector<Entry>*>(p_.get()); }

    // This value, sharing its text, list, map or record without owning it: copies of the result
    // touch no reference count, which matters when many renders copy one value at once. Only for
    // a value that outlives every copy, as a parsed template's literals outlive its renders.
    Value unowned() const;

    // Field of a record or key of a map; null when absent (or when this is neither).
    const Value* find(std::string_view name) const;
    // Go-template truth: false for null, false, 0, empty text, empty list or map.
    bool truthy() const;
    // The value's default text form ("%v"): "<nil>" for null, "[a b]" for lists,
    // "map[k:v]" for maps, "{a b}" for records, times as "2006-01-02 15:04:05 -0700 MST".
    std::string toString() const;
    void appendTo(std::string& out) const;

private:
    static Value trusted(Kind k, std::string s);

    Kind kind_ = Kind::Null;
    union U {
        bool b;
        int64_t i;
        double d;
        ZonedTime t;
        U() : i(0) {}
    } u_;
    std::shared_ptr<const void> p_;
};

const char* kindName(Value::Kind k);

}  // namespace qv::tmpl
