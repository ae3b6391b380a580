#include "web/platform_routes.hpp"

#include "http/reply.hpp"

namespace qv::web {

std::vector<Registration> eventRoutes(http::Handler stream) {
    return {{.pattern = "/api/events", .guard = Guard::Session, .handler = std::move(stream)}};
}

std::vector<Registration> plannedRoutes() {
    // Every planned family has landed; new ones are listed here until they do.
    return {};
}

}  // namespace qv::web
