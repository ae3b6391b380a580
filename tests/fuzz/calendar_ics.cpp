// The iCalendar reader on mail's calendar parts, and the writer on what it read: whatever the
// text, the reader returns an event or one of its two errors, and the REPLY of an event it read
// keeps every physical line within 75 octets and reads back to the same UID and answer.
#include <string>

#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::calendar::ics;
    std::string_view in = qv::fuzz::bytes(data, size);
    if (size > 64 * 1024) return 0;  // a calendar part; longer texts add nothing but time
    auto ev = ParseCalendar(in, "", qv::config::UTCZone());
    if (!ev.ok()) {
        const std::string& e = ev.error().message;
        QV_FUZZ_CHECK(e == "no VEVENT in calendar data" || e == "VEVENT has no usable properties", e);
        return 0;
    }
    (void)UnescapeText(in);
    const std::string reply = BuildReply(*ev, "me@example.org", "accepted", qv::unixSeconds(1740000000));
    size_t start = 0;
    while (start < reply.size()) {
        const size_t end = reply.find("\r\n", start);
        QV_FUZZ_CHECK(end != std::string::npos, reply);
        QV_FUZZ_CHECK(end - start <= 75, reply);
        start = end + 2;
    }
    auto back = ParseCalendar(reply, "", qv::config::UTCZone());
    QV_FUZZ_CHECK(back.ok(), reply);
    QV_FUZZ_CHECK(back->Method == "REPLY", reply);
    QV_FUZZ_CHECK(back->Attendees.size() == 1 && back->Attendees[0].PartStat == "ACCEPTED", reply);
    // The reader trims the UID it reads and the writer keeps it on one line.
    std::string uid;
    for (char c : ev->UID)
        if (c != '\r' && c != '\n') uid += c;
    QV_FUZZ_CHECK(back->UID == qv::text::trimSpace(uid) || uid.empty(), reply);
    return 0;
}
