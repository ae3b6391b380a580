// No caching unless a handler says otherwise: the default for every reply.
#pragma once

#include <string_view>

#include "http/handler.hpp"

namespace qv::web {

inline constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";

// Sets Cache-Control to kNoCache when the reply has none yet (an empty value counts as
// none), then calls inner, which may replace it.
http::Handler noCacheHTML(http::Handler inner);

}  // namespace qv::web
