/*
 * Implements the dynamic value that templates compute with: building it, looking up entries,
 * testing truth and printing. A kind tag says how to read the rest: numbers and booleans sit in
 * the value itself, while strings, lists, maps and records are immutable and held through a
 * type-erased shared pointer. The tag and the pointer must therefore agree, and the builders here
 * set both.
 */
#include "tmpl/value.hpp"

#include <algorithm>

#include "tmpl/format.hpp"

namespace qv::tmpl {

Value::Value(std::string s) : kind_(Kind::String), p_(std::make_shared<const std::string>(std::move(s))) {}

Value::Value(std::vector<Value> list)
    : kind_(Kind::List), p_(std::make_shared<const std::vector<Value>>(std::move(list))) {}

// Builds a plain string and then changes only the tag, so k must be one of the kinds stored as
// text.
Value Value::trusted(Kind k, std::string s) {
    Value v(std::move(s));
    v.kind_ = k;
    return v;
}

Value Value::map(std::vector<Entry> entries) {
    // Stable so that, among equal keys, the later one ends last and wins.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    for (auto& e : entries) {
        // Equal keys are neighbours after the sort. From a=1, b=2, a=3 the order is a=1, a=3, b=2,
        // and the result a=3, b=2. find() depends on this sorted form.
        if (!unique.empty() && unique.back().first == e.first) {
            unique.back().second = std::move(e.second);
        } else {
            unique.push_back(std::move(e));
        }
    }
    Value v;
    v.kind_ = Kind::Map;
    v.p_ = std::make_shared<const std::vector<Entry>>(std::move(unique));
    return v;
}

// Keeps the fields in the given order, unsorted and with duplicates, since printing follows that
// order.
Value Value::record(std::vector<Entry> fields) {
    Value v;
    v.kind_ = Kind::Record;
    v.p_ = std::make_shared<const std::vector<Entry>>(std::move(fields));
    return v;
}

// Gives a value that reads the same data without a reference count to update when copied. It
// doesn't keep the data alive, so the value it came from, or another owner, must outlive it and
// its copies.
Value Value::unowned() const {
    Value v = *this;
    // The aliasing constructor over an empty owner: a pointer without a control block.
    v.p_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), p_.get());
    return v;
}

// Returns a pointer into the stored data, valid only while that lives, or null for a missing name
// and for kinds without entries.
const Value* Value::find(std::string_view name) const {
    if (kind_ == Kind::Record) {
        // Records aren't sorted, so this is a linear search, and the first of two equal names
        // wins.
        for (const auto& [k, v] : entries()) {
            if (k == name) return &v;
        }
        return nullptr;
    }
    if (kind_ == Kind::Map) {
        const auto& es = entries();
        auto it = std::lower_bound(es.begin(), es.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.first < n; });
        if (it != es.end() && it->first == name) return &it->second;
    }
    return nullptr;
}

// Zero, empty text and empty containers are false, as is null. A time or a record is true whatever
// it holds, even a record without fields.
bool Value::truthy() const {
    switch (kind_) {
        case Kind::Null:
            return false;
        case Kind::Bool:
            return u_.b;
        case Kind::Int:
            return u_.i != 0;
        case Kind::Float:
            return u_.d != 0;
        case Kind::String:
        case Kind::HTML:
        case Kind::JS:
        case Kind::URL:
        case Kind::CSS:
            return !text().empty();
        case Kind::Time:
            return true;
        case Kind::List:
            return !items().empty();
        case Kind::Map:
            return !entries().empty();
        case Kind::Record:
            return true;
    }
    return false;
}

// Appends the plain text form without any escaping. Containers recurse: a list of 1 and 2 prints
// as [1 2], a map as map[a:1 b:2], and a record as {1 2}, without its field names.
void Value::appendTo(std::string& out) const {
    switch (kind_) {
        case Kind::Null:
            out += "<nil>";
            return;
        case Kind::Bool:
            out += u_.b ? "true" : "false";
            return;
        case Kind::Int:
            out += std::to_string(u_.i);
            return;
        case Kind::Float:
            appendGoFloat(out, u_.d);
            return;
        case Kind::String:
        case Kind::HTML:
        case Kind::JS:
        case Kind::URL:
        case Kind::CSS:
            out += text();
            return;
        case Kind::Time:
            appendGoTime(out, u_.t);
            return;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : items()) {
                if (!first) out.push_back(' ');
                first = false;
                v.appendTo(out);
            }
            out.push_back(']');
            return;
        }
        case Kind::Map:
        case Kind::Record: {
            bool isMap = kind_ == Kind::Map;
            out += isMap ? "map[" : "{";
            bool first = true;
            for (const auto& [k, v] : entries()) {
                if (!first) out.push_back(' ');
                first = false;
                if (isMap) {
                    out += k;
                    out.push_back(':');
                }
                v.appendTo(out);
            }
            out.push_back(isMap ? ']' : '}');
            return;
        }
    }
}

std::string Value::toString() const {
    // Text is copied straight out, with the same result as appendTo().
    if (isText()) return text();
    std::string out;
    appendTo(out);
    return out;
}

const char* kindName(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null:
            return "nil";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "int";
        case Value::Kind::Float:
            return "float64";
        case Value::Kind::String:
            return "string";
        case Value::Kind::HTML:
            return "HTML";
        case Value::Kind::JS:
            return "JS";
        case Value::Kind::URL:
            return "URL";
        case Value::Kind::CSS:
            return "CSS";
        case Value::Kind::Time:
            return "time";
        case Value::Kind::List:
            return "list";
        case Value::Kind::Map:
            return "map";
        case Value::Kind::Record:
            return "record";
    }
    // Reached only if k holds a value outside the enumeration.
    return "?";
}

}  // namespace qv::tmpl
