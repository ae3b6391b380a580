// What the notes handlers share beyond the request kit: the missing-row test and the common
// success replies (not part of the module's interface).
#pragma once

#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::web::notesreq {

// A note, version or folder that does not exist (the store's no-row error or kind NotFound).
bool notFound(const Error& e);

// {"success":true} as JSON.
Reply success();
// {"success":true} without a JSON content type.
Reply successPlain();

}  // namespace qv::web::notesreq
