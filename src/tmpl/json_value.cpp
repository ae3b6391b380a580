/*
 * Turns a template value into JSON text. Null, booleans, integers and texts standing alone are
 * written directly; other values go through buildJSON, which copies them recursively into an
 * ordered JSON tree that is then encoded in one step. Times inside the tree become strings through
 * formatRFC3339InZone, and the first error at any depth ends the whole conversion.
 */
#include "tmpl/json_value.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tmpl/datefmt.hpp"
#include "util/json.hpp"

namespace qv::tmpl {

std::string formatRFC3339InZone(const ZonedTime& t) {
    LocalParts p = localParts(t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    std::string out = buf;
    if (p.micros) {
        snprintf(buf, sizeof buf, ".%06d", p.micros);
        // The fraction is not zero here, so trimming stops at a digit before the point: 120000
        // micros give ".120000", then ".12".
        std::string f(buf);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (p.offsetSeconds == 0) {
        out += "Z";
    } else {
        // The sign is printed separately, so the division works on the absolute value: -12600
        // seconds give 3 and 30, hence "-03:30".
        int off = std::abs(p.offsetSeconds);
        snprintf(buf, sizeof buf, "%c%02d:%02d", p.offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
        out += buf;
    }
    return out;
}

namespace {

Status buildJSON(const Value& v, nlohmann::ordered_json& out) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null:
            out = nullptr;
            break;
        case K::Bool:
            out = v.boolean();
            break;
        case K::Int:
            out = v.integer();
            break;
        case K::Float:
            // Checked here because the JSON library would write a non-finite number as null
            // instead of failing.
            if (!std::isfinite(v.real())) return Error("json: unsupported value: " + v.toString());
            out = v.real();
            break;
        case K::String:
        case K::HTML:
        case K::JS:
        case K::URL:
        case K::CSS:
            out = v.text();
            break;
        case K::Time:
            out = formatRFC3339InZone(v.time());
            break;
        case K::List:
            out = nlohmann::ordered_json::array();
            for (const auto& item : v.items()) {
                nlohmann::ordered_json j;
                if (auto st = buildJSON(item, j); !st) return st;
                out.push_back(std::move(j));
            }
            break;
        case K::Map:
        case K::Record:
            out = nlohmann::ordered_json::object();
            for (const auto& [k, item] : v.entries()) {
                nlohmann::ordered_json j;
                if (auto st = buildJSON(item, j); !st) return st;
                // Keys keep the order of entries(); a repeated key keeps its first place and takes
                // the last value.
                out[k] = std::move(j);
            }
            break;
    }
    return Status::Ok();
}

}  // namespace

Result<std::string> toJSON(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return std::string("null");
        case Value::Kind::Bool:
            return std::string(v.boolean() ? "true" : "false");
        case Value::Kind::Int:
            return std::to_string(v.integer());
        default:
            break;
    }
    if (v.isText()) return json::quoteString(v.text());
    nlohmann::ordered_json j;
    if (auto st = buildJSON(v, j); !st) return st.error();
    return json::encode(j, json::EncodeOptions{.trailingNewline = false});
}

}  // namespace qv::tmpl
