/*
 * Matches a response code, ignoring ASCII case, against the short list of passing failures, and
 * builds the LOGIN error whose kind callers test.
 */
#include "mail/imap/login_refusal.hpp"

#include "util/text.hpp"

namespace qv::mail::imap {

bool isPassingFailureCode(std::string_view code) {
    for (std::string_view c : {"UNAVAILABLE", "SERVERBUG", "INUSE", "LIMIT"})
        if (text::equalFoldASCII(code, c)) return true;
    return false;
}

Error loginFailure(std::string reason, bool refused) {
    return Error(std::move(reason), refused ? ErrorKind::LoginRefused : ErrorKind::None);
}

}  // namespace qv::mail::imap
