// Telling a refused LOGIN from an outage, once, where the server's answer is read: callers
// (the new-mail loops, the sign-in) then ask the error's kind, never its words.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::mail::imap {

// Whether the text uses one of the phrases servers give refused credentials, in their exact
// case ("authentication failed", "AUTHENTICATIONFAILED", "invalid credentials", "login failed").
bool isRefusalPhrase(std::string_view text);

// The error of a failed LOGIN: kind LoginRefused when the server answered it and the
// connection is still up (NO/BAD, LOGINDISABLED, credentials we would not send), or when the
// text refuses the credentials in so many words; otherwise no kind (the connection dropped).
Error loginFailure(std::string reason, bool answered);

}  // namespace qv::mail::imap
