/*
 * Builds a fresh handler on each call of the family and returns its routes, or the creation error
 * unchanged.
 */
#include "app/wiring_cellweave.hpp"

#include "web/cellweave_handlers.hpp"

namespace qv::app {

RouteFamily cellweaveFamily() {
    return [](const Env&) -> Result<std::vector<web::Registration>> {
        auto h = web::CellweaveHandler::create();
        if (!h) return h.error();
        return web::cellweaveRoutes(*h);
    };
}

}  // namespace qv::app
