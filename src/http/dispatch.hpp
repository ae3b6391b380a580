// The dispatcher for routes that fan out by request method.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace qv::http {

// Picks the handler whose method equals the request method exactly (upper case, no HEAD
// for GET). No match: otherwise when given, else 405 {"error":"Method not allowed"}
// through the plain error writer, without an Allow header.
Handler methodDispatcher(std::vector<std::pair<std::string, Handler>> byMethod, Handler otherwise = {});

}  // namespace qv::http
