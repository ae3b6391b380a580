/*
 * Sets the default before the wrapped handler runs, so that the handler's own value wins.
 */
#include "web/middleware/no_cache.hpp"

namespace qv::web {

http::Handler noCacheHTML(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (w.header().get("Cache-Control").empty()) w.header().set("Cache-Control", kNoCache);
        inner(r, w);
    };
}

}  // namespace qv::web
