// The export-ready mail's texts: the expiry time as the mail writes it, the link and the bodies.
#include <gtest/gtest.h>

#include "admin/exports.hpp"
#include "config/zone.hpp"

namespace qv::admin::export_mail_test {
namespace {

// Seconds are cut, not rounded: 00:05:59 is written 12:05 AM. Hours 0 and 12 both print as 12, and
// the day has no leading zero.
TEST(ExportMail, ExpiryTextIn12HourClock) {
    const struct {
        const char* utc;
        const char* zone;
        const char* want;
    } cases[] = {
        {"2027-01-16T08:00:00Z", nullptr, "Jan 16, 2027 8:00 AM"},
        {"2027-01-06T00:05:59Z", nullptr, "Jan 6, 2027 12:05 AM"},
        {"2027-07-01T12:30:00Z", nullptr, "Jul 1, 2027 12:30 PM"},
        {"2027-12-31T23:59:00Z", nullptr, "Dec 31, 2027 11:59 PM"},
        {"2027-12-31T23:30:00Z", "Europe/Berlin", "Jan 1, 2028 12:30 AM"},
        {"2027-07-01T12:00:00Z", "America/New_York", "Jul 1, 2027 8:00 AM"},
    };
    for (const auto& c : cases) {
        // A null zone leaves the time in UTC. A named zone must be found before it is used, since
        // a null from the lookup would turn the case into a UTC one. Berlin is an hour ahead in
        // winter, so 23:30 on Dec 31 becomes 12:30 AM on Jan 1 of the next year.
        const config::Zone* zone = c.zone ? config::LocateZone(c.zone) : nullptr;
        if (c.zone) {
            ASSERT_NE(zone, nullptr) << c.zone;
        }
        EXPECT_EQ(ExpiryText(*parseRFC3339(c.utc), zone), c.want) << c.utc;
    }
}

TEST(ExportMail, LinkDropsTheOriginsTrailingSlashes) {
    EXPECT_EQ(DownloadLink("https://mail.example.org//", "ab"), "https://mail.example.org/download/ab");
    EXPECT_EQ(DownloadLink("http://localhost:5174", "ab"), "http://localhost:5174/download/ab");
}

TEST(ExportMail, BodiesCarryTheCountsAndAnEscapedLink) {
    // The size is 5347738 bytes, which divided by 1048576 is just over 5.1, hence "5.1 MB" in both
    // bodies.
    const ExportReadyMail m =
        ExportReadyBodies(1234, 5 * 1048576 + 104858, "Jan 16, 2027 8:00 AM", "https://x/d?a=1&b=<2>");
    // The plain text is compared whole and carries the link raw, while the HTML is checked by
    // fragments and must have & and the angle brackets escaped inside href.
    EXPECT_EQ(
        m.text,
        "Your mailbox export is ready.\n\nMessages: 1234\nSize: 5.1 MB\n\nDownload (valid until Jan 16, 2027 8:00 AM):\n"
        "https://x/d?a=1&b=<2>\n\nThis file contains your messages, labels and folder structure. It can be used to "
        "seed a new Quorvane account.\n— Quorvane");
    EXPECT_NE(m.html.find("<h2 style=\"margin:0 0 16px\">Your mailbox download is ready</h2>"), std::string::npos);
    EXPECT_NE(m.html.find("Messages: <strong>1234</strong> &middot; Size: <strong>5.1 MB</strong>"), std::string::npos);
    EXPECT_NE(m.html.find("href=\"https://x/d?a=1&amp;b=&lt;2&gt;\""), std::string::npos);
    EXPECT_NE(m.html.find("Link expires Jan 16, 2027 8:00 AM."), std::string::npos);
    EXPECT_NE(m.html.find("max-width:520px"), std::string::npos);
}

}  // namespace
}  // namespace qv::admin::export_mail_test
