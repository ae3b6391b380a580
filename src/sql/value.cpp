/*
 * Writes a Value as text by switching on its kind. Each case may dereference its pointer
 * unchecked, because kind() has just named the alternative held.
 */
#include "sql/value.hpp"

#include <fmt/format.h>

namespace qv::sql {

std::string debugText(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "<nil>";
        case Value::Kind::Int:
            return std::to_string(*v.asInt());
        case Value::Kind::Float:
            return fmt::format("{}", *v.asFloat());
        case Value::Kind::Bool:
            return *v.asBool() ? "true" : "false";
        case Value::Kind::Text:
            // asText() would be null for a borrowed TextRef, which is of kind Text too.
            return std::string(v.textView());
        case Value::Kind::Time:
            return formatRFC3339Nano(*v.asTime());
        case Value::Kind::Bytes: {
            std::string out = "[";
            for (unsigned char c : v.asBytes()->data) {
                // Bytes 1 and 2 give "[1 2]", no bytes give "[]".
                if (out.size() > 1) out.push_back(' ');
                out += std::to_string(c);
            }
            return out + "]";
        }
    }
    return {};
}

}  // namespace qv::sql
