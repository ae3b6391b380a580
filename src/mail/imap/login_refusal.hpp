// Telling a refused LOGIN from an outage, once, where the server's answer is read: callers
// (the new-mail loops, the sign-in) then ask the error's kind, never its words.
//
// Only the server's refusal of the credentials is a refusal: a tagged NO to LOGIN (with
// [AUTHENTICATIONFAILED] where the server sends a code), or credentials that cannot be sent.
// A server that takes no LOGIN on this connection (LOGINDISABLED) is a setting to change, of
// kind LoginDisabled. A dropped or unreadable connection,
// a BYE, a BAD, or a NO whose code names a passing failure ([UNAVAILABLE], [SERVERBUG],
// [INUSE], [LIMIT]) is an outage: try again later.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::mail::imap {

// Whether a response code of a NO names a passing failure of the server, not the credentials.
bool isPassingFailureCode(std::string_view code);

// The error of a failed LOGIN: kind LoginRefused when `refused`, no kind otherwise.
Error loginFailure(std::string reason, bool refused);

}  // namespace qv::mail::imap
