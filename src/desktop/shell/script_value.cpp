#include "desktop/shell/script_value.hpp"

#include <jsc/jsc.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::desktop::shell {

namespace {

// One slice of s from `at`, about n code units, never ending inside a surrogate pair, with any
// lone half as U+FFFD: [its text, where the next slice begins or -1 after the last, s.length].
constexpr const char* kSliceFn =
    "(function (s, at, n) {"
    "  var end = Math.min(s.length, at + n), hi = s.charCodeAt(end - 1), lo = s.charCodeAt(end);"
    "  if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) end++;"
    "  var t = s.slice(at, end);"
    "  return [t.toWellFormed ? t.toWellFormed() : t, end < s.length ? end : -1, s.length];"
    "})";

void appendWhole(JSCValue* v, std::string& out) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    if (!bytes) return;
    gsize n = 0;
    const void* data = g_bytes_get_data(bytes, &n);
    if (data) out.append(static_cast<const char*>(data), n);
    g_bytes_unref(bytes);
}

// A count held in a script number, 0 when it holds none; the number is released.
size_t takeCount(JSCValue* n) {
    const double d = jsc_value_is_number(n) ? jsc_value_to_double(n) : 0;
    g_object_unref(n);
    return d > 0 ? static_cast<size_t>(d) : 0;
}

// The slice function in v's context, made once per context: every message carries texts. Main
// thread only; the function it holds keeps its context alive, so a context is never mistaken
// for a later one at the same address.
JSCValue* sliceFunction(JSCValue* v) {
    static JSCValue* fn = nullptr;
    JSCContext* ctx = jsc_value_get_context(v);
    if (fn && jsc_value_get_context(fn) == ctx) return fn;
    JSCValue* made = jsc_context_evaluate(ctx, kSliceFn, -1);
    if (!made || !jsc_value_is_function(made)) {
        if (made) g_object_unref(made);
        return nullptr;
    }
    if (fn) g_object_unref(fn);
    fn = made;
    return fn;
}

class TextReader {
public:
    explicit TextReader(size_t slice) : slice_(std::max<size_t>(slice, 2)) {}

    std::string read(JSCValue* v) {
        std::string out;
        if (!sliced(v, out)) {
            out.clear();
            appendWhole(v, out);
        }
        return out;
    }

private:
    // False when the engine would not slice (the whole is read instead).
    bool sliced(JSCValue* v, std::string& out) {
        JSCValue* fn = sliceFunction(v);
        if (!fn) return false;
        for (double at = 0; at >= 0;) {
            JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, v, G_TYPE_DOUBLE, at, G_TYPE_DOUBLE,
                                                  static_cast<double>(slice_), G_TYPE_NONE);
            const bool ok = r && jsc_value_is_array(r);
            if (ok) {
                JSCValue* text = jsc_value_object_get_property_at_index(r, 0);
                JSCValue* next = jsc_value_object_get_property_at_index(r, 1);
                const double n = jsc_value_to_double(next);
                if (at == 0 && n > 0) out.reserve(takeCount(jsc_value_object_get_property_at_index(r, 2)));
                appendWhole(text, out);
                at = n > at ? n : -1;
                g_object_unref(text);
                g_object_unref(next);
            }
            if (r) g_object_unref(r);
            if (!ok) return false;
        }
        return true;
    }

    const size_t slice_;
};

nlohmann::json read(JSCValue* v, TextReader& texts, int depth) {
    if (depth > 100) return nlohmann::json(nlohmann::json::value_t::discarded);
    if (jsc_value_is_null(v) || jsc_value_is_undefined(v) || jsc_value_is_function(v)) return nullptr;
    if (jsc_value_is_boolean(v)) return static_cast<bool>(jsc_value_to_boolean(v));
    if (jsc_value_is_number(v)) {
        const double d = jsc_value_to_double(v);
        if (!std::isfinite(d)) return nullptr;
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
            if (d >= 0) return static_cast<uint64_t>(d);
            return static_cast<int64_t>(d);
        }
        return d;
    }
    if (jsc_value_is_string(v)) return texts.read(v);  // moved into the value, not copied
    auto child = [&](JSCValue* c) {
        nlohmann::json out = read(c, texts, depth + 1);
        g_object_unref(c);
        return out;
    };
    if (jsc_value_is_array(v)) {
        const size_t n = takeCount(jsc_value_object_get_property(v, "length"));
        nlohmann::json out = nlohmann::json::array();
        for (guint i = 0; i < static_cast<guint>(n); ++i) {
            nlohmann::json e = child(jsc_value_object_get_property_at_index(v, i));
            if (e.is_discarded()) return e;
            out.push_back(std::move(e));
        }
        return out;
    }
    if (!jsc_value_is_object(v)) return nullptr;
    if (jsc_value_object_has_property(v, "toJSON")) {
        char* text = jsc_value_to_json(v, 0);
        auto out = nlohmann::json::parse(text ? text : "null", nullptr, false);
        g_free(text);
        return out;
    }
    nlohmann::json out = nlohmann::json::object();
    if (gchar** names = jsc_value_object_enumerate_properties(v)) {
        for (gchar** name = names; *name; ++name) {
            JSCValue* c = jsc_value_object_get_property(v, *name);
            const bool skip = jsc_value_is_undefined(c) || jsc_value_is_function(c);
            nlohmann::json e = child(c);
            if (e.is_discarded()) {
                g_strfreev(names);
                return e;
            }
            if (!skip) out[*name] = std::move(e);
        }
        g_strfreev(names);
    }
    return out;
}

}  // namespace

nlohmann::json fromScriptValue(JSCValue* v, size_t slice) {
    TextReader texts(slice);
    return read(v, texts, 0);
}

std::string scriptText(JSCValue* v, size_t slice) {
    TextReader texts(slice);
    return texts.read(v);
}

}  // namespace qv::desktop::shell
