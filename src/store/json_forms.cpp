#include "store/json_forms.hpp"

#include <nlohmann/json.hpp>

namespace qv::store {

nlohmann::ordered_json nullInt64JSON(const std::optional<int64_t>& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Int64"] = v.value_or(0);
    j["Valid"] = v.has_value();
    return j;
}

nlohmann::ordered_json nullTimeJSON(const std::optional<Time>& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Time"] = formatRFC3339Nano(v.value_or(zeroTime()));
    j["Valid"] = v.has_value();
    return j;
}

nlohmann::ordered_json timeJSON(Time t) { return formatRFC3339Nano(t); }

nlohmann::ordered_json rawJSON(std::string_view text) {
    if (text.empty()) return nullptr;
    // A column that does not hold JSON must not break the whole reply it is part of.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return nullptr;
    return j;
}

}  // namespace qv::store
