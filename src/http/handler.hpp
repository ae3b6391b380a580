// Handlers and the layers that wrap them.
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace qv::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
// A layer around a handler (security headers, guards, ...).
using Middleware = std::function<Handler(Handler)>;

}  // namespace qv::http
