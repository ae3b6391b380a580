#include "mail/imap/login_refusal.hpp"

namespace qv::mail::imap {

bool isRefusalPhrase(std::string_view text) {
    for (std::string_view p : {"authentication failed", "AUTHENTICATIONFAILED", "invalid credentials", "login failed"})
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

Error loginFailure(std::string reason, bool answered) {
    const bool refused = answered || isRefusalPhrase(reason);
    return Error(std::move(reason), refused ? ErrorKind::LoginRefused : ErrorKind::None);
}

}  // namespace qv::mail::imap
