#include "web/middleware/store_unavailable.hpp"

#include "auth/guards.hpp"
#include "store/handle.hpp"
#include "web/middleware/chain.hpp"

namespace qv::web {

http::Handler storeUnavailable(bool https, http::Handler inner) {
    return [https, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        const int64_t before = store::acquireTimeoutsOnThisThread();
        inner(r, w);
        if (w.status() < 500 || w.stream() || store::acquireTimeoutsOnThisThread() == before) return;
        http::ResponseWriter unavailable;
        unavailable.header() = serverErrorHeaders(https);
        auth::rejectUnavailable(unavailable);
        w = std::move(unavailable);
    };
}

}  // namespace qv::web
