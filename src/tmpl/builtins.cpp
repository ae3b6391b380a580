/*
 * Reads typed arguments for template functions and implements the language's own functions for
 * logic, comparison, indexing, slicing, printing and escaping. The argument readers turn null into
 * the zero value of the wanted type and report other mismatches with the argument's position.
 * Comparisons first reduce both values to a coarse kind through basic(), then equal() or order()
 * decides. makeBuiltins ties the functions to their names and argument counts, and builtinFuncs
 * hands out the one shared table. Failures are returned as Error values inside Result.
 */
#include "tmpl/builtins.hpp"

#include "tmpl/format.hpp"
#include "util/text.hpp"

namespace qv::tmpl {

// ---- argument readers shared by every function table ----

namespace {
// i counts from 0 but the message counts from 1, so i = 0 is reported as argument 1.
Error argTypeError(std::string_view fn, size_t i, std::string_view want, const Value& got) {
    return Error("wrong type for value; expected " + std::string(want) + "; got " + kindName(got.kind()) +
                 " (argument " + std::to_string(i + 1) + " of " + std::string(fn) + ")");
}
}  // namespace

// There is no conversion from a float or from numeric text: only Int and null pass. i must be
// below a.size(), which is not tested here or in the other readers.
Result<int64_t> argInt(Args a, size_t i, std::string_view fn) {
    const Value& v = a[i];
    if (v.kind() == Value::Kind::Int) return v.integer();
    if (v.isNull()) return int64_t{0};
    return argTypeError(fn, i, "int", v);
}

// Asks for a real Bool and does not fall back on truthiness, so a number or a text is an error.
Result<bool> argBool(Args a, size_t i, std::string_view fn) {
    const Value& v = a[i];
    if (v.kind() == Value::Kind::Bool) return v.boolean();
    if (v.isNull()) return false;
    return argTypeError(fn, i, "bool", v);
}

// Hands back bare characters, so the caller no longer sees whether the value was plain text or a
// marked kind such as HTML.
Result<std::string> argText(Args a, size_t i, std::string_view fn) {
    const Value& v = a[i];
    if (v.isText()) return v.text();
    if (v.isNull()) return std::string();
    return argTypeError(fn, i, "string", v);
}

Result<ZonedTime> argTime(Args a, size_t i, std::string_view fn) {
    const Value& v = a[i];
    if (v.kind() == Value::Kind::Time) return v.time();
    if (v.isNull()) return ZonedTime{zeroTime(), nullptr};
    return argTypeError(fn, i, "time", v);
}

namespace detail {

namespace {

// Value kinds grouped by how they compare. Lists, maps and records share Other, which neither
// equal() nor order() accepts.
enum class Basic { Null, Bool, Int, Float, Text, Time, Other };

Basic basic(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null:
            return Basic::Null;
        case K::Bool:
            return Basic::Bool;
        case K::Int:
            return Basic::Int;
        case K::Float:
            return Basic::Float;
        case K::Time:
            return Basic::Time;
        case K::List:
        case K::Map:
        case K::Record:
            return Basic::Other;
        // The text kinds, marked or not, land here, so an HTML value and a plain string with the
        // same characters are equal. A kind newly added to Value also lands here unless it gets
        // its own case, and text() would then be called on it.
        default:
            return Basic::Text;
    }
}

// Valid only for Int and Float: anything that is not Int is read with real().
double asDouble(const Value& v) { return v.kind() == Value::Kind::Int ? static_cast<double>(v.integer()) : v.real(); }

Result<bool> equal(const Value& a, const Value& b) {
    Basic ka = basic(a), kb = basic(b);
    // Null equals null and nothing else, and comparing it with another kind gives false instead of
    // an error. order() differs: there null is an error.
    if (ka == Basic::Null || kb == Basic::Null) return ka == kb;
    bool numeric = (ka == Basic::Int || ka == Basic::Float) && (kb == Basic::Int || kb == Basic::Float);
    if (ka != kb && !numeric) return Error("incompatible types for comparison");
    switch (ka) {
        case Basic::Bool:
            return a.boolean() == b.boolean();
        case Basic::Int:
            // Two integers are compared as integers because a double cannot hold every 64-bit
            // value: 9007199254740993 and 9007199254740992 become the same double.
            if (kb == Basic::Int) return a.integer() == b.integer();
            return asDouble(a) == asDouble(b);
        case Basic::Float:
            return asDouble(a) == asDouble(b);
        case Basic::Text:
            return a.text() == b.text();
        case Basic::Time:
            // Only the instant t is compared; the other part of ZonedTime plays no role.
            return a.time().t == b.time().t;
        default:
            return Error(std::string("non-comparable type ") + kindName(a.kind()));
    }
}

// -1, 0, 1
Result<int> order(const Value& a, const Value& b) {
    // Orders numbers with numbers and texts with texts. Two values of the same other kind, such as
    // two booleans or two times, reach the last error, and mixed kinds the one before it.
    Basic ka = basic(a), kb = basic(b);
    bool numeric = (ka == Basic::Int || ka == Basic::Float) && (kb == Basic::Int || kb == Basic::Float);
    if (numeric) {
        if (ka == Basic::Int && kb == Basic::Int) {
            return a.integer() < b.integer() ? -1 : a.integer() > b.integer() ? 1 : 0;
        }
        double x = asDouble(a), y = asDouble(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ka == Basic::Text && kb == Basic::Text) {
        // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1 for the
        // predicates.
        int c = a.text().compare(b.text());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (ka != kb) return Error("incompatible types for comparison");
    return Error(std::string("invalid type for comparison"));
}

// pred sees only -1, 0 or 1. It is a plain function pointer, so the lambdas passed to it must not
// capture.
Result<Value> compareFn(Args a, bool (*pred)(int)) {
    auto o = order(a[0], a[1]);
    if (!o.ok()) return o.error();
    return Value(pred(o.value()));
}

// The text the escaping builtins work on: a lone text argument, else print's form.
std::string evalArgs(Args a) {
    if (a.size() == 1 && a[0].isText()) return a[0].text();
    return sprint(a);
}

// what completes the message, as in "cannot index slice with index of type ...". Unlike argInt,
// null is refused rather than read as 0.
Result<int64_t> indexArg(const Value& v, std::string_view what) {
    if (v.kind() == Value::Kind::Int) return v.integer();
    return Error("cannot " + std::string(what) + " with index of type " + kindName(v.kind()));
}

// Applies the keys one after another, each to the result of the one before: index m "a" 2 looks up
// "a" in m and then takes item 2 of what it found. Without keys the value itself comes back.
Result<Value> indexFn(Args a) {
    Value cur = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
        const Value& key = a[i];
        switch (cur.kind()) {
            case Value::Kind::List: {
                auto k = indexArg(key, "index slice");
                if (!k.ok()) return k.error();
                const auto& items = cur.items();
                if (k.value() < 0 || static_cast<size_t>(k.value()) >= items.size()) {
                    return Error("index out of range: " + std::to_string(k.value()));
                }
                cur = items[static_cast<size_t>(k.value())];
                break;
            }
            case Value::Kind::String:
            case Value::Kind::HTML:
            case Value::Kind::JS:
            case Value::Kind::URL:
            case Value::Kind::CSS: {
                auto k = indexArg(key, "index string");
                if (!k.ok()) return k.error();
                const auto& s = cur.text();
                if (k.value() < 0 || static_cast<size_t>(k.value()) >= s.size()) {
                    return Error("index out of range: " + std::to_string(k.value()));
                }
                // Gives the byte as a number: index "abc" 1 is 98. The cast through unsigned char
                // keeps bytes from 0x80 up in 128 to 255 instead of turning negative.
                cur = Value(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(k.value())])));
                break;
            }
            case Value::Kind::Map: {
                if (!key.isText())
                    return Error(std::string("value has type ") + kindName(key.kind()) + "; should be string");
                const Value* v = cur.find(key.text());
                // A missing key yields null, not an error. Only a further key applied to that null
                // fails.
                cur = v ? *v : Value();
                break;
            }
            case Value::Kind::Null:
                return Error("index of untyped nil");
            default:
                return Error(std::string("can't index item of type ") + kindName(cur.kind()));
        }
    }
    return cur;
}

Result<Value> sliceFn(Args a) {
    const Value& x = a[0];
    std::vector<int64_t> idx;
    for (size_t i = 1; i < a.size(); ++i) {
        auto k = indexArg(a[i], "slice");
        if (!k.ok()) return k.error();
        idx.push_back(k.value());
    }
    size_t len = 0;
    if (x.isText()) {
        len = x.text().size();
        if (idx.size() > 2) return Error("cannot 3-index slice a string");
    } else if (x.kind() == Value::Kind::List) {
        len = x.items().size();
    } else {
        return Error(std::string("can't slice item of type ") + kindName(x.kind()));
    }
    // Omitted bounds default to the start and the full length, so slice x 2 on five items means
    // 2:5.
    int64_t from = idx.size() > 0 ? idx[0] : 0;
    int64_t to = idx.size() > 1 ? idx[1] : static_cast<int64_t>(len);
    int64_t cap = idx.size() > 2 ? idx[2] : static_cast<int64_t>(len);
    // Establishes 0 <= from <= to <= cap <= len, on which the casts and iterator arithmetic below
    // rely. For slice "abc" 1 5, cap defaults to 3, which is below 5, so it fails. A third index
    // is only checked here and does not alter the result.
    if (from < 0 || to < from || cap < to || cap > static_cast<int64_t>(len)) {
        return Error("index out of range: " + std::to_string(from) + ":" + std::to_string(to));
    }
    auto f = static_cast<size_t>(from), t = static_cast<size_t>(to);
    if (x.isText()) return Value(x.text().substr(f, t - f));
    const auto& items = x.items();
    return Value(
        std::vector<Value>(items.begin() + static_cast<ptrdiff_t>(f), items.begin() + static_cast<ptrdiff_t>(t)));
}

// The numbers after each name fit what its function reads: functions use a[0] or a[1] without
// testing the size, and -1 goes with those that take any number of arguments.
FuncMap makeBuiltins() {
    FuncMap m;
    m.add("not", 1, 1, [](Args a) -> Result<Value> { return Value(!a[0].truthy()); });
    // Returns the deciding argument itself, not a boolean: the first one that is not truthy, else
    // the last. a.back() needs the minimum of one argument.
    m.add("and", 1, -1, [](Args a) -> Result<Value> {
        for (const auto& v : a) {
            if (!v.truthy()) return v;
        }
        return a.back();
    });
    m.add("or", 1, -1, [](Args a) -> Result<Value> {
        for (const auto& v : a) {
            if (v.truthy()) return v;
        }
        return a.back();
    });
    m.add("len", 1, 1, [](Args a) -> Result<Value> {
        const Value& v = a[0];
        // Counts bytes, in line with index and slice, so a character outside ASCII counts more
        // than once.
        if (v.isText()) return Value(static_cast<int64_t>(v.text().size()));
        if (v.kind() == Value::Kind::List) return Value(static_cast<int64_t>(v.items().size()));
        if (v.kind() == Value::Kind::Map) return Value(static_cast<int64_t>(v.entries().size()));
        return Error(std::string("len of type ") + kindName(v.kind()));
    });
    m.add("index", 1, -1, indexFn);
    m.add("slice", 1, 4, sliceFn);
    // True if the first argument equals any later one. It stops at the first match, so eq 1 1 "x"
    // is true while eq 1 "x" 1 fails on the text.
    m.add("eq", 2, -1, [](Args a) -> Result<Value> {
        for (size_t i = 1; i < a.size(); ++i) {
            auto e = equal(a[0], a[i]);
            if (!e.ok()) return e.error();
            if (e.value()) return Value(true);
        }
        return Value(false);
    });
    m.add("ne", 2, 2, [](Args a) -> Result<Value> {
        auto e = equal(a[0], a[1]);
        if (!e.ok()) return e.error();
        return Value(!e.value());
    });
    m.add("lt", 2, 2, [](Args a) { return compareFn(a, [](int o) { return o < 0; }); });
    m.add("le", 2, 2, [](Args a) { return compareFn(a, [](int o) { return o <= 0; }); });
    m.add("gt", 2, 2, [](Args a) { return compareFn(a, [](int o) { return o > 0; }); });
    m.add("ge", 2, 2, [](Args a) { return compareFn(a, [](int o) { return o >= 0; }); });
    m.add("print", 0, -1, [](Args a) -> Result<Value> { return Value(sprint(a)); });
    m.add("println", 0, -1, [](Args a) -> Result<Value> { return Value(sprintln(a)); });
    m.add("printf", 1, -1, [](Args a) -> Result<Value> {
        // A null format counts as an empty one. The remaining arguments are passed on without the
        // format itself.
        auto f = argText(a, 0, "printf");
        if (!f.ok()) return f.error();
        return Value(sprintf(f.value(), a.subspan(1)));
    });
    // Their results are already escaped: marked so that the page escaping does not repeat it.
    m.add("html", 0, -1, [](Args a) -> Result<Value> { return Value::html(htmlEscapeString(evalArgs(a))); });
    m.add("js", 0, -1, [](Args a) -> Result<Value> { return Value(jsEscapeString(evalArgs(a))); });
    m.add("urlquery", 0, -1, [](Args a) -> Result<Value> { return Value::url(text::queryEscape(evalArgs(a))); });
    return m;
}

}  // namespace

const FuncMap& builtinFuncs() {
    // Built on the first call, which C++ makes safe against concurrent callers, and kept until the
    // program ends, so the reference may be held.
    static const FuncMap m = makeBuiltins();
    return m;
}

}  // namespace detail
}  // namespace qv::tmpl
