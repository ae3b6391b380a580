// What one notification shows on a phone, the same for both push services: pure functions,
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::push {

struct Notification {
    std::string title;
    std::string body;
    std::string link;      // the page the app opens (qv_url)
    std::string collapse;  // apns-collapse-id on iOS, the tag on Android
};

// Title "Quorvane" when `title` is empty; links to /mailbox/<account>/inbox/<id>; collapse "mail".
Notification newMailNotification(std::string_view account, std::string_view body, std::string_view title,
                                 int64_t messageID);

// A channel message is titled "<author> · #<conversation>" (the conversation name left out when
// empty or equal to the author's name); a direct message by the author's name alone, since a
// direct conversation's name is the other person. Links to /chat?conv=<id>, with &thread=<root>
// for a thread reply; collapse "chat-<id>".
Notification chatNotification(std::string_view authorName, std::string_view conversationName, std::string_view preview,
                              int64_t conversationID, int64_t threadRootID, std::string_view kind);

// A device token as log lines show it: first 8 bytes, "…", last 4, when longer than 12 bytes.
std::string shortToken(std::string_view token);

// The first `max` bytes (collapse ids and tags are capped at 64).
std::string firstBytes(std::string_view s, size_t max);
// A service's reply body for a log line: its first `max` bytes with line breaks as blanks.
std::string logExcerpt(std::string_view body, size_t max = 300);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so a token stays one path segment.
std::string percentEncodeSegment(std::string_view s);

}  // namespace qv::push
