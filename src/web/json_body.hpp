// Bounded JSON request bodies, shared by every JSON route (mail compose at 25 MiB, the files
// and notes routes at their own limits).
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"

namespace qv::web {

enum class BodyRead { Ok, TooLarge, Invalid };

// Decodes the body as one JSON value, reading at most limit bytes; answers nothing.
BodyRead decodeJSONBody(const http::Request& r, nlohmann::json& out, uint64_t limit);

}  // namespace qv::web
