// What the notes handlers share beyond the request kit: the refusal for an undecodable body,
// the missing-row test and the common success replies (not part of the module's interface).
#pragma once

#include <optional>
#include <string_view>

#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::web::notesreq {

// None for a decoded object; 413 {"error":"request body too large"} over the limit; else 400
// {"error": invalidText}.
std::optional<Reply> bodyRefusal(const ObjectBody& body, std::string_view invalidText = "Invalid request");

// A note, version or folder that does not exist (the store's no-row error or kind NotFound).
bool notFound(const Error& e);

// {"success":true} as JSON.
Reply success();
// {"success":true} without a JSON content type.
Reply successPlain();

}  // namespace qv::web::notesreq
