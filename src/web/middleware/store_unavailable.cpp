/*
 * Compares the store's per-thread counters before and after the wrapped handler and swaps its
 * finished reply for a 503 when a refused write or an acquire timeout explains it.
 */
#include "web/middleware/store_unavailable.hpp"

#include <nlohmann/json.hpp>

#include "auth/guards.hpp"
#include "http/reply.hpp"
#include "store/handle.hpp"
#include "web/middleware/chain.hpp"

namespace qv::web {

namespace {

bool readsOnly(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

http::Handler storeUnavailable(bool https, http::Handler inner) {
    return [https, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        // Taken as a baseline because the counters outlive a request on this thread.
        const int64_t before = store::acquireTimeoutsOnThisThread();
        const int64_t refusedBefore = store::writesRefusedOnThisThread();
        inner(r, w);
        if (w.stream()) return;
        // A page read whose side write (a last-used time) was refused still answers: reads go on.
        if (store::writesRefusedOnThisThread() != refusedBefore && (w.status() >= 500 || !readsOnly(r))) {
            // A fresh writer drops the headers and body the handler had set; only the outer
            // layers' headers are put back.
            http::ResponseWriter switching;
            switching.header() = serverErrorHeaders(https);
            switching.header().set("Retry-After", std::to_string(kSwitchRetryAfterSeconds));
            http::writeJSON(switching, 503, nlohmann::ordered_json{{"error", std::string(kSwitchingText)}});
            w = std::move(switching);
            return;
        }
        // Reached after the refused-write case, so when both counters moved on a failed request,
        // the switching answer wins.
        if (w.status() < 500 || store::acquireTimeoutsOnThisThread() == before) return;
        http::ResponseWriter unavailable;
        unavailable.header() = serverErrorHeaders(https);
        auth::rejectUnavailable(unavailable);
        w = std::move(unavailable);
    };
}

}  // namespace qv::web
