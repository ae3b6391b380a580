// Route rows for tests that build only some of a family's handler objects.
#pragma once

#include <vector>

#include "http/reply.hpp"
#include "web/routes.hpp"

namespace qv::testing {

// Each row whose handler object the test did not build answers 404 behind its guards, as the
// routes of an application not built yet do.
inline std::vector<web::Registration> unbuiltAnswer404(std::vector<web::Registration> rows) {
    for (auto& row : rows)
        if (!row.handler) row.handler = [](http::Request&, http::ResponseWriter& w) { http::notFound(w); };
    return rows;
}

}  // namespace qv::testing
