// A meeting of today (12:00 to 13:00 UTC) as its organizer mails it: the REQUEST at sequence 0,
// or its CANCEL at sequence 1 with STATUS:CANCELLED; the UID is "budget-" + the invitee.
#pragma once

#include <string>

#include "util/time.hpp"

namespace qv::e2etest {

// Joins one multipart/mixed message as a string with CRLF line ends: a short text part, then the
// iCalendar part. The request and the cancel for one invitee share their UID, which ties the
// second to the first, while the Message-ID includes the method and so differs. Both addresses go
// in unescaped, so they must hold no line breaks. The Date header is fixed; only the event's day
// follows the clock.
inline std::string meetingMail(const std::string& from, const std::string& to, bool cancel) {
    const std::string rfc = formatRFC3339(SystemClock::instance().now());  // 2026-03-05T…
    // Skips the dashes at positions 4 and 7: 2026-03-05T… gives 20260305, and DTSTART becomes
    // 20260305T120000Z.
    const std::string day = rfc.substr(0, 4) + rfc.substr(5, 2) + rfc.substr(8, 2);
    const std::string method = cancel ? "CANCEL" : "REQUEST";
    return "From: Olga Organizer <" + from + ">\r\nTo: " + to +
           "\r\nSubject: " + (cancel ? "Canceled: Budget sync" : "Invitation: Budget sync") +
           "\r\nMessage-ID: <budget-" + method + "-" + to +
           ">\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           (cancel ? "The budget sync is off." : "Let us go through the budget.") +
           "\r\n--b1\r\nContent-Type: text/calendar; charset=utf-8; method=" + method +
           "\r\nContent-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n"
           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:" +
           method + "\r\nBEGIN:VEVENT\r\nUID:budget-" + to + "\r\nSEQUENCE:" + (cancel ? "1" : "0") +
           "\r\nSUMMARY:Budget sync\r\nORGANIZER;CN=Olga Organizer:mailto:" + from +
           "\r\nATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION:mailto:" + to + "\r\nDTSTART:" + day + "T120000Z\r\nDTEND:" + day +
           "T130000Z\r\n" + (cancel ? "STATUS:CANCELLED\r\n" : "") + "END:VEVENT\r\nEND:VCALENDAR\r\n--b1--\r\n";
}

}  // namespace qv::e2etest
