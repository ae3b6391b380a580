// Words that only the store, the SQL engines, the template engine or the mail clients write: an
// answer that carries one shows the client what belongs in the log.
#pragma once

#include <string_view>

namespace qv::testing {

inline constexpr std::string_view kInternalWords[] = {"sql:",
                                                      "no rows in result set",
                                                      "constraint failed",
                                                      "FOREIGN KEY",
                                                      "SQLITE_",
                                                      "no such table",
                                                      "no such column",
                                                      "syntax error",
                                                      "Duplicate entry",
                                                      "database is locked",
                                                      "database is closed",
                                                      "smtp connect",
                                                      "smtp RCPT",
                                                      "smtp MAIL",
                                                      "smtp DATA",
                                                      "smtp auth",
                                                      "imap connect",
                                                      "imap login",
                                                      "dial tcp",
                                                      "unreadable server reply",
                                                      "Template error:",
                                                      "Content render error:"};

inline bool holdsInternalText(std::string_view body) {
    for (std::string_view t : kInternalWords)
        if (body.find(t) != std::string_view::npos) return true;
    return false;
}

// The same for an answer to `request`: a word the request carried itself is the caller's own
// text coming back (a 400 names the recipient it refused), not the server's.
inline bool holdsInternalText(std::string_view body, std::string_view request) {
    for (std::string_view t : kInternalWords)
        if (body.find(t) != std::string_view::npos && request.find(t) == std::string_view::npos) return true;
    return false;
}

}  // namespace qv::testing
