/*
 * Turns JSON values into text, by two routes that share one string escaper. The encode functions
 * walk a finished nlohmann value recursively, with optional indentation and a final line feed.
 * Writer has no value tree: its calls append to the caller's string at once, and a stack of flags,
 * one per open container, decides where commas go. Calls must therefore come in document order,
 * with a key before each object member's value.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace qv::json {
namespace {

// Bytes written as they are: printable ASCII other than the escaped ones.
constexpr bool plainByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends s as a quoted literal. Each pass of the loop first copies a run of plain bytes, then
// handles the one byte or UTF-8 sequence that ended the run. The reserve covers the unescaped
// length and the two quotes; escapes may still make the string grow.
void appendString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        // Runs of plain bytes go out in one append: most text is nothing else.
        size_t run = i;
        while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            // i moves to the byte that ended the run. At the end of s there is no such byte, so
            // the loop must stop before s[i] is read.
            i = run;
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '<':
                out += "\\u003c";
                continue;
            case '>':
                out += "\\u003e";
                continue;
            case '&':
                out += "\\u0026";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            continue;
        }
        size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {  // invalid UTF-8 becomes U+FFFD so the document stays valid
            // Uses up one byte only; the loop then tries again at the next one, so valid text
            // after a bad byte is kept.
            out += "\\ufffd";
            continue;
        }
        // U+2028 / U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        // The loop's own ++i adds the last step: a three-byte sequence moves i by 2 here and by 1
        // there.
        i += n - 1;
    }
    out.push_back('"');
}

// Writes the shortest digits that read back as the same double, which to_chars gives when no
// precision is passed.
void appendFloat(std::string& out, double d) {
    if (!std::isfinite(d)) {  // JSON has no NaN/Inf; write null rather than an invalid document
        out += "null";
        return;
    }
    double a = std::fabs(d);
    char buf[64];
    std::to_chars_result r;
    // Very small and very large sizes take the exponent form: 1e-7 becomes "1e-7", while 0.000001
    // stays in fixed form. Zero is let through to the fixed form, as it would otherwise count as
    // below 1e-6. The limits also keep fixed output short enough for buf: at most 21 digits before
    // the point.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // e-07 -> e-7, e+21 -> e+21
        auto e = s.find('e');
        // to_chars writes at least two exponent digits, so one leading zero at most has to go;
        // "1e-10" and "1e+100" have none and stay as they are.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
        out += s;
        return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// Appends v and, by recursion, what it contains; depth is the nesting level of v itself. With
// indent 2, {"a":[1]} puts "a" after two spaces and 1 after four, and each closing bracket returns
// to its container's own depth. The recursion goes as deep as the value is nested. One template
// serves both nlohmann types, whose members are visited in the order each type holds them.
template <typename J>
void write(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            appendFloat(out, v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            appendString(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            // An empty container gets no line break and stays "[]" even when indenting.
            if (!first) newline(depth);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                appendString(out, it.key());
                out += indent < 0 ? ":" : ": ";
                write(out, it.value(), indent, depth + 1);
            }
            if (!first) newline(depth);
            out.push_back('}');
            break;
        }
        // JSON has no form for raw bytes or for a discarded parse result, so null keeps the
        // document valid.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
    }
}

template <typename J>
std::string encodeImpl(const J& v, EncodeOptions opts) {
    std::string out;
    write(out, v, opts.indent, 0);
    if (opts.trailingNewline) out.push_back('\n');
    return out;
}

}  // namespace

std::string encode(const nlohmann::json& value, EncodeOptions opts) { return encodeImpl(value, opts); }
std::string encode(const nlohmann::ordered_json& value, EncodeOptions opts) { return encodeImpl(value, opts); }

std::string quoteString(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

// Puts the comma before a key or value where one is due, so every method that starts one calls
// this first. In {"a":1,"b":2} key a finds the flag true and writes no comma, 1 only clears
// afterKey_, and key b finds the flag false and writes the comma. Outside any container there is
// nothing to separate.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

Writer& Writer::beginObject() {
    beforeValue();
    // beforeValue has already marked the parent as non-empty, so the new flag pushed here concerns
    // this object alone and the parent's is right again after the pop.
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::endObject() {
    out_.push_back('}');
    // Needs an open container: pop_back on an empty vector is undefined.
    first_.pop_back();
    return *this;
}

Writer& Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::endArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    beforeValue();
    appendString(out_, name);
    out_.push_back(':');
    // Tells the next beforeValue that the comma was settled by the key, so none lands between ':'
    // and the value.
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    beforeValue();
    appendString(out_, s);
    return *this;
}

Writer& Writer::number(int64_t n) {
    beforeValue();
    // The longest int64_t has 19 digits and a sign, 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

Writer& Writer::encoded(std::string_view json) {
    // The text goes in unchecked and unescaped; only the comma before it is handled here.
    beforeValue();
    out_.append(json);
    return *this;
}

}  // namespace qv::json
