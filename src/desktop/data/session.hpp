// The single-process desktop's persisted login: the session token kept in memory and in
// session.json of the desktop data folder, so the window opens signed in after a restart.
// The proxy front updates it from the server's authToken cookies; the upload service and the
// chat file drop read it.
//
// Thread-safe: Token, Set and Clear are atomic with respect to each other, file work included.
// File failures are ignored: the memory copy keeps working.
#pragma once

#include <mutex>
#include <string>

namespace qv::desktop {

class DesktopSession {
public:
    // Reads <dataDir>/session.json; a missing, unreadable or malformed file, or an empty
    // token, gives an empty token. Never fails.
    explicit DesktopSession(const std::string& dataDir);

    // The current token; empty when signed out.
    std::string Token() const;
    // Keeps the token and rewrites session.json ({"token":"…"}, compact, no line end, 0600);
    // the same token again writes nothing.
    void Set(const std::string& token);
    // Empties the token and deletes session.json.
    void Clear();

    const std::string& path() const { return path_; }

private:
    mutable std::mutex mu_;  // guards tok_ and the file
    const std::string path_;
    std::string tok_;
};

}  // namespace qv::desktop
