// The JSON forms that the store's records share: nullable values in object form and stored
// JSON texts embedded as they are. Record members follow declared order (ordered_json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/time.hpp"

namespace qv::store {

// {"Int64": n, "Valid": true}, or {"Int64": 0, "Valid": false} when absent.
nlohmann::ordered_json nullInt64JSON(const std::optional<int64_t>& v);
// {"Time": "<RFC 3339>", "Valid": true}, or the zero time with "Valid": false when absent.
nlohmann::ordered_json nullTimeJSON(const std::optional<Time>& v);
// An RFC 3339 time text (fraction only when not whole).
nlohmann::ordered_json timeJSON(Time t);
// A stored JSON text embedded unparsed; JSON null when empty or not valid JSON.
nlohmann::ordered_json rawJSON(std::string_view text);

}  // namespace qv::store
