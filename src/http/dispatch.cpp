/*
 * Builds a handler that compares the request method with each entry in list order; the first match
 * runs, so a later duplicate is never reached.
 */
#include "http/dispatch.hpp"

#include "http/reply.hpp"

namespace qv::http {

Handler methodDispatcher(std::vector<std::pair<std::string, Handler>> byMethod, Handler otherwise) {
    return [byMethod = std::move(byMethod), otherwise = std::move(otherwise)](Request& r, ResponseWriter& w) {
        for (const auto& [method, h] : byMethod) {
            if (r.method == method) {
                h(r, w);
                return;
            }
        }
        if (otherwise) otherwise(r, w);
        else methodNotAllowed(w);
    };
}

}  // namespace qv::http
