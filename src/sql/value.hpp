// Value: one SQL argument or result cell — NULL, 64-bit integer, 64-bit float, boolean, text,
// byte string or time. Plain data: copyable, no shared state, safe to hand between threads.
// Times are instants (qv::Time, UTC microseconds); each backend decides how it sends them
// (SQLite: canonical UTC text; MariaDB: the session's local time).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/time.hpp"

namespace qv::sql {

// A byte string (BLOB); kept apart from text so it is never read as a time.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

// Text the caller keeps alive until the call that binds it returns: bound without a copy, so a
// body of tens of MiB is not held twice while it is written. Also the cells of a result row
// being read, borrowed from the engine until the next row (Rows; a kept Row owns its texts).
struct TextRef {
    std::string_view text;
    bool operator==(const TextRef&) const = default;
};

class Value {
public:
    enum class Kind { Null, Int, Float, Bool, Text, Bytes, Time };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v) : v_(static_cast<int64_t>(v)) {}
    Value(bool v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Bytes v) : v_(std::move(v)) {}
    Value(Time v) : v_(v) {}
    Value(TextRef v) : v_(v) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    // A TextRef is of kind Text.
    Kind kind() const { return v_.index() == kTextRefIndex ? Kind::Text : static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // Pointers to the held value, or nullptr when the value is of another kind.
    const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
    const double* asFloat() const { return std::get_if<double>(&v_); }
    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const std::string* asText() const { return std::get_if<std::string>(&v_); }  // owned text only
    // Owned or borrowed text; empty for other kinds.
    std::string_view textView() const {
        if (const auto* s = std::get_if<std::string>(&v_)) return *s;
        if (const auto* r = std::get_if<TextRef>(&v_)) return r->text;
        return {};
    }
    const Bytes* asBytes() const { return std::get_if<Bytes>(&v_); }
    const Time* asTime() const { return std::get_if<Time>(&v_); }

    bool operator==(const Value&) const = default;

private:
    static constexpr size_t kTextRefIndex = 7;
    std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, Time, TextRef> v_;
};

// One argument of a call that binds it before it returns (exec, query, queryRow): text is
// borrowed, not copied. A query's rows are read after the call, so the engine that steps them
// later keeps its own copy (SQLite's normalizeArgs).
template <class A>
inline constexpr bool kBorrowableText =
    std::is_same_v<A, std::string> || std::is_same_v<A, std::string_view> ||
    std::is_same_v<std::decay_t<A>, const char*> || std::is_same_v<std::decay_t<A>, char*>;

template <class A>
Value argValue(const A& a) {
    if constexpr (kBorrowableText<A>) {
        return Value(TextRef{std::string_view(a)});
    } else if constexpr (std::is_same_v<A, std::optional<std::string>> ||
                         std::is_same_v<A, std::optional<std::string_view>>) {
        return a ? Value(TextRef{std::string_view(*a)}) : Value();
    } else {
        return Value(a);
    }
}

// The default text form of a value in messages: NULL as "<nil>", bytes as "[1 2 3]",
// times in RFC 3339 with fraction, floats in their shortest exact form.
std::string debugText(const Value& v);

}  // namespace qv::sql
