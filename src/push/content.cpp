/*
 * Builds the title, text, link and collapse key of mail and chat notifications, and holds the
 * string helpers for putting tokens and replies into URLs, headers and logs.
 */
#include "push/content.hpp"

#include <fmt/format.h>

namespace qv::push {

Notification newMailNotification(std::string_view account, std::string_view body, std::string_view title,
                                 int64_t messageID) {
    return Notification{title.empty() ? std::string("Quorvane") : std::string(title), std::string(body),
                        fmt::format("/mailbox/{}/inbox/{}", account, messageID), "mail"};
}

Notification chatNotification(std::string_view authorName, std::string_view conversationName, std::string_view preview,
                              int64_t conversationID, int64_t threadRootID, std::string_view kind) {
    std::string title(authorName);
    // Author "Sam" in conversation "ops" gives "Sam · #ops", or just "Sam" when the kind is "dm".
    if (kind != "dm" && !conversationName.empty() && conversationName != authorName) {
        title += " · #";
        title += conversationName;
    }
    // Thread ids start at 1 here; zero or less means the message is not a thread reply.
    std::string link = threadRootID >= 1 ? fmt::format("/chat?conv={}&thread={}", conversationID, threadRootID)
                                         : fmt::format("/chat?conv={}", conversationID);
    return Notification{std::move(title), std::string(preview), std::move(link),
                        fmt::format("chat-{}", conversationID)};
}

std::string shortToken(std::string_view token) {
    // 12 is the 8 leading plus 4 trailing bytes, so a shortened token always hides at least one.
    if (token.size() <= 12) return std::string(token);
    return std::string(token.substr(0, 8)) + "…" + std::string(token.substr(token.size() - 4));
}

// Counts bytes, so the cut can fall inside a multi-byte UTF-8 character.
std::string firstBytes(std::string_view s, size_t max) { return std::string(s.substr(0, std::min(max, s.size()))); }

std::string logExcerpt(std::string_view body, size_t max) {
    std::string out = firstBytes(body, max);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string percentEncodeSegment(std::string_view s) {
    std::string out;
    // Unsigned, so bytes from 0x80 up format as two hex digits; "a/b" becomes "a%2Fb".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace qv::push
