/*
 * Folds two error kinds into one missing-row test and builds the {"success":true} body under two
 * different content types for the notes handlers.
 */
#include "web/notes/notes_request.hpp"

#include "util/json.hpp"

namespace qv::web::notesreq {

bool notFound(const Error& e) { return e.is(ErrorKind::NoRows) || e.is(ErrorKind::NotFound); }

Reply success() { return Reply::json(200, nlohmann::ordered_json{{"success", true}}); }

Reply successPlain() {
    Reply r;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = json::encode(nlohmann::ordered_json{{"success", true}});
    return r;
}

}  // namespace qv::web::notesreq
